// virn-series explain FOLDER [TIME]: why the series' best model judges a
// stored row as it does. The context backend's reasons are recomputed from
// the model and the rows before TIME, as the engine judged the row when it
// arrived; other backends give their verdict alone.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/backend/backend.hpp"
#include "anomaly_detection/backend/context/context_backend.hpp"
#include "commands.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "util/number_text.hpp"
#include "util/timestamp.hpp"

namespace virn::series_tool {
namespace {

constexpr std::chrono::milliseconds k_lock_wait{10'000};

std::string backend_of(const TavrixSeries& series) {
  for (const char* name : {"best_model_backend", "backend"}) {
    const Value v = series.get(name);
    if (v.is_text() && !v.as_text().empty()) return v.as_text();
  }
  throw std::runtime_error("the series names no backend");
}

}  // namespace

int explain(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) throw UsageError("explain takes FOLDER and an optional TIME");
  const std::string& folder = args[0];
  std::optional<Timestamp> wanted;
  if (args.size() == 2) {
    wanted = Timestamp::parse(args[1]);
    if (!wanted) throw UsageError("TIME \"" + args[1] + "\" is not a time (YYYY-MM-DD HH:MM:SS)");
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw std::runtime_error("no series folder at " + folder);
  if (!std::filesystem::is_regular_file(file_names::data_path(folder), ec)) {
    throw std::runtime_error("no data file at " + file_names::data_path(folder));
  }
  SeriesLock lock(folder, k_lock_wait);
  const TavrixSeries series(folder);
  const frame::Frame& data = series.data();
  const frame::Column* y = data.find("y");
  if (!y) throw std::runtime_error("the data table of " + folder + " has no column y");

  // The row: the one stored at TIME, or the last row recorded.
  std::optional<std::size_t> row;
  for (std::size_t r = data.rows(); r-- > 0;) {
    if (!data.ds_is_valid(r) || !y->valid[r]) continue;
    if (!wanted || data.ds()[r] == wanted->ns) {
      row = r;
      break;
    }
  }
  if (!row) {
    throw std::runtime_error(wanted ? "no row stored at " + wanted->to_text() : "the series holds no rows");
  }
  const Timestamp ds{data.ds()[*row]};
  const double value = y->values[*row];

  const Value id = series.get("best_model_id");
  if (!is_set(id) || !id.is_text() || !file_names::is_model_id(id.as_text())) {
    throw std::runtime_error("the series has no model yet");
  }
  const std::string backend_name = backend_of(series);
  const std::unique_ptr<Backend> backend = make_backend(backend_name);
  const std::unique_ptr<Model> model = backend->load_model(file_names::model_path(folder, id.as_text()));
  if (!model) throw std::runtime_error("the best model's file is missing");

  std::cout << fmt::format("time      {}\nvalue     {}\nmodel     {} ({})\n", ds.to_text(), format_double(value),
                           id.as_text(), backend_name);
  const auto* context = dynamic_cast<const ContextModel*>(model.get());
  if (!context) {
    const bool anomalous = model->predict(ds, value);
    std::cout << fmt::format("verdict   {}\nreasons   the {} backend gives none\n",
                             anomalous ? "anomalous" : "normal", backend_name);
    return 0;
  }
  const auto judged = context->judge_rows(data, ds.ns, ds.ns);
  if (judged.empty()) throw std::runtime_error("the row could not be judged");
  const Explanation& why = *judged.back().verdict.explanation;
  std::cout << fmt::format(
      "expected  {}\nband      {} to {}\nscore     {} (threshold {}: anomalous at or above it)\nfrom      {}\n",
      format_double(why.expected), format_double(why.lower), format_double(why.upper), format_double(why.score),
      format_double(why.threshold), why.cause);
  if (why.unrecorded_score > why.score) {
    std::cout << fmt::format("record    {} before the recent record: scores this high were common lately\n",
                             format_double(why.unrecorded_score));
  }
  std::cout << fmt::format("verdict   {}\n", judged.back().verdict.anomalous ? "anomalous" : "normal");
  return 0;
}

}  // namespace virn::series_tool
