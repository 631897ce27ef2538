#include "anomaly_detection/backend/context/context_backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "anomaly_detection/backend/model_file_cache.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"

namespace virn {
namespace {

struct CachedModel {
  std::shared_ptr<const context::Params> params;
  context::State base;
};

// A model file is read once per process while it stays the same file: a
// consumer judges every row of a series with it.
ModelFileCache<CachedModel>& model_cache() {
  static ModelFileCache<CachedModel> cache(std::numeric_limits<std::size_t>::max(), std::size_t{8} << 20,
                                           [](const CachedModel& m) {
                                             return sizeof(context::Params) + (m.params->profile.size() + m.params->hour_spread.size()) * 8;
                                           });
  return cache;
}

constexpr std::string_view k_base_state_id = "base";

// The state each series was left in by this process's last judgement. A
// consumer judges a series' rows one after another, so the state it needs is
// the one it encoded a row ago; reading and parsing the file again costs more
// than the judgement. An entry serves only the model that made it and only
// while the series' last row is the row it ends with: rows appended by any
// other process, or a judgement whose row was never stored, send the
// judgement back to the file.
class StateCache {
 public:
  std::optional<context::State> find(const std::string& path, std::string_view model_id, std::int64_t last_ds,
                                     double last_y) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = states_.find(path);
    if (found == states_.end() || found->second.model_id != model_id) return std::nullopt;
    const context::State& state = found->second.state;
    if (!state.started || state.last_ds != last_ds || state.last_y != last_y) return std::nullopt;
    return state;
  }

  void keep(const std::string& path, std::string_view model_id, const context::State& state) {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Bounded crudely: a process that judges more series than this reads
    // their files again, as it would without the cache.
    if (states_.size() >= k_capacity && !states_.contains(path)) states_.clear();
    Entry& entry = states_[path];
    entry.model_id.assign(model_id);
    entry.state = state;
  }

  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    states_.clear();
  }

 private:
  static constexpr std::size_t k_capacity = std::size_t{1} << 16;
  struct Entry {
    std::string model_id;
    context::State state;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> states_;
};

StateCache& state_cache() {
  static StateCache cache;
  return cache;
}

Record encode_params(const context::Params& p) {
  Value::List profile;
  for (double v : p.profile) profile.emplace_back(v);
  Value::List tail;
  for (double v : p.tail) tail.emplace_back(v);
  Value::List hour_spread;
  for (double v : p.hour_spread) hour_spread.emplace_back(v);
  return Record{{"step_ns", p.step_ns},     {"season_ns", p.season_ns}, {"profile", profile},
                {"grid_offset_ns", p.grid_offset_ns}, {"phase_ns", p.phase_ns},
                {"trend", p.trend}, {"alpha", p.alpha},         {"scale", p.scale},         {"tail", tail},
                {"tail_gap", p.tail_gap},
                {"hour_spread", hour_spread},
                {"quantum", p.quantum},     {"counts", p.counts},       {"nonneg", p.nonneg},
                {"repeat_rate", p.repeat_rate}, {"longest_run", static_cast<std::int64_t>(p.longest_run)},
                {"runs", static_cast<std::int64_t>(p.runs)},
                {"level_range", Value::List{p.level_min, p.level_low, p.level_high, p.level_max, p.level_rows}},
                {"level_range_at", p.level_range_at},
                {"rare_share", p.rare_share}, {"threshold", p.threshold}};
}

const Value& field(const Record& r, std::string_view key) {
  const Value* v = r.find(key);
  if (!v) throw std::runtime_error(fmt::format("context model: no entry \"{}\"", key));
  return *v;
}

double real(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_double(); }

double number(const Record& r, std::string_view key) {
  const Value& v = field(r, key);
  if (v.is_int()) return static_cast<double>(v.as_int());
  return v.as_double();
}

context::Params decode_params(const Record& r) {
  context::Params p;
  p.step_ns = field(r, "step_ns").as_int();
  p.season_ns = field(r, "season_ns").as_int();
  for (const Value& v : field(r, "profile").as_list()) p.profile.push_back(real(v));
  // Models fitted before the grid was kept look rows up where they fall.
  if (const Value* offset = r.find("grid_offset_ns")) p.grid_offset_ns = offset->as_int();
  // Models fitted before the series' phase was kept look rows up by the grid.
  if (const Value* phase = r.find("phase_ns")) p.phase_ns = phase->as_int();
  p.trend = number(r, "trend");
  p.scale = number(r, "scale");
  p.alpha = number(r, "alpha");
  const Value::List& tail = field(r, "tail").as_list();
  if (tail.size() != p.tail.size()) throw std::runtime_error("context model: the tail holds the wrong count");
  for (std::size_t i = 0; i < tail.size(); ++i) p.tail[i] = real(tail[i]);
  // Models fitted before the largest residual was kept take the tail from its quantiles alone.
  if (const Value* gap = r.find("tail_gap")) p.tail_gap = real(*gap);
  // Models fitted before the hour of the day's spread was learnt judge without it.
  if (const Value* spread = r.find("hour_spread")) {
    for (const Value& v : spread->as_list()) p.hour_spread.push_back(real(v));
  }
  // Models fitted before the level's range was kept judge without it.
  if (const Value* range = r.find("level_range")) {
    const Value::List& v = range->as_list();
    if (v.size() != 5) throw std::runtime_error("context model: the level's range holds the wrong count");
    p.level_min = real(v[0]);
    p.level_low = real(v[1]);
    p.level_high = real(v[2]);
    p.level_max = real(v[3]);
    p.level_rows = real(v[4]);
    if (!(p.level_min <= p.level_low && p.level_low <= p.level_high && p.level_high <= p.level_max &&
          p.level_rows >= 0)) {
      throw std::runtime_error("context model: the level's range is out of order");
    }
  }
  // Models fitted before the range was carried along the trend take it as it was.
  if (const Value* at = r.find("level_range_at")) p.level_range_at = at->as_int();
  p.quantum = number(r, "quantum");
  p.counts = field(r, "counts").as_bool();
  p.nonneg = field(r, "nonneg").as_bool();
  p.repeat_rate = number(r, "repeat_rate");
  // Models fitted before runs were measured take none as the longest.
  if (const Value* run = r.find("longest_run")) p.longest_run = static_cast<int>(run->as_int());
  // Models fitted before the runs were counted take the longest as the bar.
  if (const Value* runs = r.find("runs")) p.runs = static_cast<int>(runs->as_int());
  // Models fitted before the history's share of rare rows was kept judge the
  // density against the series' recent rows alone.
  if (const Value* rare = r.find("rare_share")) p.rare_share = real(*rare);
  p.threshold = number(r, "threshold");
  if (p.step_ns <= 0 || p.season_ns < 0 || !(p.scale > 0) || !(p.alpha > 0 && p.alpha <= 1) || (p.season_ns > 0 && p.profile.empty()) ||
      !(p.tail_gap >= 0) || !(p.rare_share >= 0 && p.rare_share <= 1) ||
      p.grid_offset_ns < -1 || p.grid_offset_ns >= p.step_ns || p.phase_ns < -1 || p.phase_ns >= p.step_ns ||
      !(p.hour_spread.empty() || p.hour_spread.size() == 24) || p.longest_run < 0 || p.runs < -1 ||
      std::any_of(p.hour_spread.begin(), p.hour_spread.end(), [](double v) { return !(v >= 1); })) {
    throw std::runtime_error("context model: parameters out of range");
  }
  return p;
}

std::optional<std::string> read_whole(const std::string& path) {
  // Read at every judged row: plain calls, no stream.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{1} << 20)) {
      ::close(fd);
      return std::nullopt;  // no state is this large
    }
  }
}

// The last row timed before `before`, in the order rows were appended: its
// time and value.
std::optional<std::pair<std::int64_t, double>> last_row_before(const frame::Frame& data, std::int64_t before) {
  const frame::Column* y = data.find("y");
  if (!y) return std::nullopt;
  for (std::size_t row = data.rows(); row-- > 0;) {
    if (!data.ds_is_valid(row) || data.ds()[row] >= before) continue;
    if (!y->valid[row] || !std::isfinite(y->values[row])) continue;
    return std::pair{data.ds()[row], y->values[row]};
  }
  return std::nullopt;
}

// The series' rows as the judgement looks back in them (none without a y).
context::History history_of(const frame::Frame& data) {
  const frame::Column* y = data.find("y");
  if (!y) return {};
  return context::History{data.ds(), y->values, data.ds_valid(), y->valid};
}

}  // namespace

context::State ContextModel::replay(const frame::Frame& data, std::int64_t before) const {
  context::State state = context::initial_state(*params_);
  const frame::Column* y = data.find("y");
  if (!y) return state;
  std::vector<std::size_t> rows;
  for (std::size_t row = data.rows(); row-- > 0 && rows.size() < context::k_replay_rows;) {
    if (data.ds_is_valid(row) && data.ds()[row] < before && y->valid[row] && std::isfinite(y->values[row])) {
      rows.push_back(row);
    }
  }
  const context::History history = history_of(data);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    context::step(*params_, state, data.ds()[*it], y->values[*it], &history);
  }
  return state;
}

Explanation ContextModel::explanation_of(const context::Judgement& j) const {
  return Explanation{j.expected, j.lower, j.upper, j.score, params_->threshold, context::cause_text(j.cause),
                     j.unrecorded_score};
}

std::vector<ContextModel::JudgedRow> ContextModel::judge_rows(const frame::Frame& data, std::int64_t from,
                                                              std::int64_t to) const {
  context::State state = replay(data, from);
  const context::History history = history_of(data);
  std::vector<JudgedRow> out;
  const frame::Column* y = data.find("y");
  if (!y) return out;
  for (std::size_t row = 0; row < data.rows(); ++row) {
    if (!data.ds_is_valid(row) || data.ds()[row] < from || data.ds()[row] > to) continue;
    if (!y->valid[row] || !std::isfinite(y->values[row])) continue;
    const context::Judgement j = context::step(*params_, state, data.ds()[row], y->values[row], &history);
    out.push_back(JudgedRow{data.ds()[row], y->values[row],
                            Verdict{j.anomalous, explanation_of(j),
                                    std::nullopt}});
  }
  return out;
}

void ContextModel::forget_kept_states() { state_cache().clear(); }

bool ContextModel::predict(Timestamp ds, double y) const {
  context::State state = base_;
  return context::step(*params_, state, ds.ns, y).anomalous;
}

Verdict ContextModel::judge(Timestamp ds, double y, const JudgeContext& context) const {
  const std::string path = file_names::state_path(context.folder);
  const auto last = last_row_before(context.data, ds.ns);
  std::optional<context::State> state;
  if (last) {
    state = state_cache().find(path, context.model_id, last->first, last->second);
    if (!state) {
      if (const std::optional<std::string> text = read_whole(path)) {
        state = context::decode_state(*text, context.model_id);
        // A state of other rows (a unit of work cut before it was written,
        // rows recorded without a judgement) is no state of these.
        if (state && (!state->started || state->last_ds != last->first)) state.reset();
      }
    }
  }
  if (!state) state = replay(context.data, ds.ns);
  const context::History history = history_of(context.data);
  const context::Judgement j = context::step(*params_, *state, ds.ns, y, &history);
  state_cache().keep(path, context.model_id, *state);
  Verdict verdict;
  verdict.anomalous = j.anomalous;
  verdict.explanation = explanation_of(j);
  verdict.state = StateFile{path, context::encode_state(*state, context.model_id)};
  return verdict;
}

void ContextModel::save(const std::string& modelfile, const Record& extra) const {
  Record info{{"time", Timestamp::now()},
              {"context", encode_params(*params_)},
              {"state", context::encode_state_text(base_, k_base_state_id)}};
  for (const auto& [key, value] : extra) info.set(key, value);
  settings_codec::write_file(modelfile, info);
}

ForecastTable ContextModel::forecast(std::int64_t /*period*/) const {
  throw std::logic_error("backend \"context\" does not forecast");
}

namespace {

FittedModel fit_rows(const frame::Frame& rows, std::int64_t step_ns, double sensitivity, const Record& params) {
  if (!params.empty()) {
    throw std::invalid_argument(fmt::format("backend \"context\" takes no hyper-parameters, not \"{}\"",
                                            params.begin()->first));
  }
  const frame::Column* y = rows.find("y");
  if (!y) throw std::invalid_argument("prepared table has no column y");
  auto fitted = std::make_shared<const context::Params>(context::fit(rows.ds(), y->values, sensitivity, step_ns));
  // The base state: the training rows replayed, as a judgement without the
  // series at hand starts from.
  context::State base = context::initial_state(*fitted);
  const std::size_t from = rows.rows() > context::k_replay_rows ? rows.rows() - context::k_replay_rows : 0;
  const context::History history = history_of(rows);
  for (std::size_t row = from; row < rows.rows(); ++row) {
    context::step(*fitted, base, rows.ds()[row], y->values[row], &history);
  }
  // A model that would not read back is a failed fit, not a saved model
  // that resets the series at its next row.
  if (!context::decode_state(context::encode_state_text(base, k_base_state_id), k_base_state_id)) {
    throw std::runtime_error("context fit: the values gave a state that is not a number");
  }
  return FittedModel{std::make_unique<ContextModel>(std::move(fitted), base), std::nullopt};
}

}  // namespace

FittedModel ContextBackend::fit_and_validate_model(const frame::Frame& table, Duration /*min_train_period*/,
                                                   double sensitivity, const Record& params) const {
  return fit_rows(table, 0, sensitivity, params);
}

FittedModel ContextBackend::fit_recorded_rows(const frame::Frame& rows, Duration step, double sensitivity,
                                              const Record& params) const {
  return fit_rows(rows, step.count(), sensitivity, params);
}

std::unique_ptr<Model> ContextBackend::load_model(const std::string& modelfile) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelfile, ec)) return nullptr;
  std::shared_ptr<const CachedModel> cached = model_cache().load(modelfile, [&] {
    const Record info = settings_codec::read_file(modelfile);
    const Value& encoded = field(info, "context");
    if (!encoded.is_map()) throw std::runtime_error(fmt::format("model {} holds no context parameters", modelfile));
    auto params = std::make_shared<const context::Params>(decode_params(encoded.as_map()));
    const Value& state_text = field(info, "state");
    std::optional<context::State> base =
        state_text.is_text() ? context::decode_state(state_text.as_text(), k_base_state_id) : std::nullopt;
    if (!base) throw std::runtime_error(fmt::format("model {} holds no usable base state", modelfile));
    return CachedModel{std::move(params), *base};
  });
  return std::make_unique<ContextModel>(cached->params, cached->base);
}

}  // namespace virn
