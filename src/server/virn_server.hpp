#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "producer_consumer/tavrix_producer_consumer.hpp"

namespace virn {

// A module id as callers hold it: an integer in the live pipeline, the text
// after -m in the commands (never converted; "057" stays "057").
using ModuleId = std::variant<std::int64_t, std::string>;

// The anomaly-detection server: the one concrete producer/consumer server.
class VIRNServer : public TavrixProducerConsumer {
 public:
  explicit VIRNServer(const SettingsMap& settings);

  // Maintenance commands; `module` empty stands for every module (-m absent).
  void train(const std::optional<std::string>& module, int period = 30);
  void clean_all_models();
  void clean_model(const std::string& series_folder, const std::optional<std::string>& best_model_id);
  // One line of JSON (no trailing line end), or none when no forecast could
  // be produced (the reason has been logged).
  std::optional<std::string> forecast(const std::string& module, int periods = 30);

  std::int64_t get_type() override { return 26; }
  // The series folder of a module: model_path joined with the id's text. An id
  // that would leave the model directory (empty, ".", "..", holding "/" or a
  // NUL) throws std::invalid_argument.
  std::string get_model_id(const ModuleId& module) const;

  std::string model_path;
  std::string model_backend;
  std::string model_min_train;
  std::string model_max_history;
  std::string model_autofit;
  double model_sensitivity = 0.1;
  // Window start of the producer's poll, epoch seconds.
  std::int64_t utimestamp = 0;

 protected:
  void _producer() override;
  void _consumer() override;
};

}  // namespace virn
