/*
 * Judges one stored row again with the series' best model. explain_row picks the row from the data
 * table, resolves the model id and its backend from the series, and loads the model from its file.
 * A context model then judges the row within the stored data and gives its reasons, while another
 * model answers yes or no from the time and value alone.
 */
#include "views/row_verdict.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "anomaly_detection/backend/context/context_backend.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"

namespace virn::views {
namespace {

std::string backend_of(const TavrixSeries& series) {
  std::string name = model_backend(series);
  if (name.empty()) throw std::runtime_error("the series names no backend");
  return name;
}

}  // namespace

std::string model_backend(const TavrixSeries& series) {
  for (const char* name : {"best_model_backend", "backend"}) {
    const Value v = series.get(name);
    if (v.is_text() && !v.as_text().empty()) return v.as_text();
  }
  return "";
}

RowVerdict explain_row(const std::string& folder, std::optional<Timestamp> wanted,
                       std::chrono::milliseconds lock_wait) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw std::runtime_error("no series folder at " + folder);
  if (!std::filesystem::is_regular_file(file_names::data_path(folder), ec)) {
    throw std::runtime_error("no data file at " + file_names::data_path(folder));
  }
  // Without a lock file no process works on the series; creating one here
  // (a tool run as root, a console reading a folder never written yet)
  // would be the reader's only write.
  std::optional<SeriesLock> lock;
  // An error while looking for the lock file counts as no lock file, and the series is then read
  // without a lock.
  std::error_code lock_ec;
  if (std::filesystem::is_regular_file(file_names::lock_path(folder), lock_ec)) lock.emplace(folder, lock_wait);
  // Loaded only once the lock is held; the lock lasts until return because the model file this
  // series names is opened further down.
  const TavrixSeries series(folder);
  const frame::Frame& data = series.data();
  const frame::Column* y = data.find("y");
  if (!y) throw std::runtime_error("the data table of " + folder + " has no column y");

  // The row: the one stored at `wanted`, or the last row recorded.
  std::optional<std::size_t> row;
  // Searching from the end makes the latest stored row win when a time occurs twice. Rows lacking
  // a time or a value are passed over, so a wanted time stored without a value is reported as not
  // stored.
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
  RowVerdict out;
  out.ds = Timestamp{data.ds()[*row]};
  out.value = y->values[*row];

  const Value id = series.get("best_model_id");
  // The id becomes part of a file path below, so text that is not a model id is treated as no
  // model.
  if (!is_set(id) || !id.is_text() || !file_names::is_model_id(id.as_text())) {
    throw std::runtime_error("the series has no model yet");
  }
  out.model_id = id.as_text();
  out.backend = backend_of(series);
  const std::unique_ptr<Backend> backend = make_backend(out.backend);
  const std::unique_ptr<Model> model = backend->load_model(file_names::model_path(folder, out.model_id));
  if (!model) throw std::runtime_error("the best model's file is missing");

  const auto* context = dynamic_cast<const ContextModel*>(model.get());
  if (!context) {
    out.anomalous = model->predict(out.ds, out.value);
    return out;
  }
  // Both ends of the range are the row's own time; the whole table is passed so that the model can
  // see the rows before it.
  const auto judged = context->judge_rows(data, out.ds.ns, out.ds.ns);
  if (judged.empty()) throw std::runtime_error("the row could not be judged");
  out.why = *judged.back().verdict.explanation;
  out.anomalous = judged.back().verdict.anomalous;
  return out;
}

}  // namespace virn::views
