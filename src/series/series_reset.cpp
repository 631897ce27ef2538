/*
 * Removes a series' model files and then the references to them in its settings.
 */
#include "series/series_reset.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "series/file_names.hpp"
#include "series/tavrix_series.hpp"
#include "util/worker_counters.hpp"

namespace virn {

void delete_model_files(const std::string& folder) {
  const auto doomed = file_names::list_model_files(folder);
  if (!doomed) return;
  for (const std::string& path : *doomed) {
    // A file that vanished after the listing counts as deleted.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error(fmt::format("cannot delete model file '{}': {}", path, std::strerror(errno)));
    }
  }
}

void reset_series_models(const std::string& folder) {
  delete_model_files(folder);
  TavrixSeries series(folder);
  series.clear_models();
  // Reached only when both steps went through, so a reset that threw is not counted.
  counters::add(counters::Counter::series_resets);
}

}  // namespace virn
