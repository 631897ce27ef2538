#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The context detector's arithmetic, apart from files and the engine: what a
// fit learns from a series' history (Params), the small state it carries
// from one row to the next (State), and the judgement of one value in that
// context (step). See doc/engine.md for the reasoning and the figures.
namespace virn::context {

// Rows that must persist on one side of the expected value, each beyond
// k_shift_z scales, before the level jumps to them: a level shift is normal
// again after this many rows.
inline constexpr int k_shift_rows = 12;
inline constexpr double k_shift_z = 3.0;
// Rows of surprise summed for sustained deviations.
inline constexpr int k_window = 6;
// Rows over which the mean surprise of the series' recent rows is kept.
inline constexpr double k_long_rows = 1000.0;
// Rows over which the rare values of the series are counted for their
// density: an hour at 5-minute rows.
inline constexpr int k_density_rows = 12;
// Score levels whose recent rate of exceedance the state keeps.
inline constexpr int k_levels = 12;
// The weights of a new deseasonalised value in the level a fit chooses from
// (the one whose one-step residuals are smallest), the first on ties.
inline constexpr std::array<double, 6> k_alphas{0.1, 0.05, 0.2, 0.4, 0.7, 1.0};
// The replay that rebuilds a lost state covers at most this many rows.
inline constexpr std::size_t k_replay_rows = 2000;

struct Params {
  std::int64_t step_ns = 0;
  // The season's length (0: none) and its profile: the median offset of each
  // bin of the season from the level, bins of season_ns / profile.size().
  std::int64_t season_ns = 0;
  std::vector<double> profile;
  // When the history lies on a grid of step_ns (as the engine lays it for a
  // fit): the grid's offset from whole steps, and a row is looked up in the
  // season at the grid point at or after it, where the grid put such rows.
  // -1: not on a grid, or a model fitted before it.
  std::int64_t grid_offset_ns = -1;
  // The series' own phase within a step: the time of day its rows come at,
  // modulo the step (their circular mean). A row belongs to the step mark
  // of that phase nearest it, in the fit and in its judgement alike, so
  // rows that come early or late by less than half a step are looked up in
  // the season where they belong. -1: none (a model fitted before it, which
  // looks rows up by `grid_offset_ns` or where they fall).
  std::int64_t phase_ns = -1;
  // Change of the level per step, and the weight of a new value in it.
  double trend = 0;
  double alpha = 0.1;
  // Robust scale (MAD) of one-step residuals, and |residual| / scale at the
  // shares 0.5, 0.1 and 0.01 of the training rows.
  double scale = 1;
  std::array<double, 3> tail{0.6745, 1.645, 2.576};
  // For a series whose 90% and 99% points nearly coincide (one that moves in
  // steps): the |z| per decade of rarity beyond the 99% point that reaching
  // the history's largest residual (at most a decade beyond the 99% point),
  // as one in its rows, takes (0: none).
  double tail_gap = 0;
  // Per hour of the day (empty: none), how much wider than elsewhere the
  // residuals that recur at that hour on most days of the history are: a
  // residual there is judged in these units. At least 1.
  std::vector<double> hour_spread;
  // Smallest positive gap between distinct values (0: one value only).
  double quantum = 0;
  bool counts = false;
  bool nonneg = false;
  // Share of training rows equal to the row before.
  double repeat_rate = 0;
  // The most rows in a row that repeated the row before, in a run that ended
  // within the history (one still going at its end is the run new rows go on).
  int longest_run = 0;
  // How many such runs (of one repeat or more) ended within the history (-1:
  // not counted, a model fitted before they were).
  int runs = -1;
  // The range of the level over the history: its extremes (reached by one
  // row in `level_rows`) and its 1% and 99% points.
  double level_min = 0;
  double level_low = 0;
  double level_high = 0;
  double level_max = 0;
  double level_rows = 0;
  // The time the range is taken at (0: none). With a trend, each row's level
  // is carried along it to this time, so a level that follows the trend is
  // not taken for one the history never held.
  std::int64_t level_range_at = 0;
  // Share of the history's rows that were rare for the density of rare
  // values (0: not measured).
  double rare_share = 0;
  // The score that flags (from the sensitivity).
  double threshold = 4;
};

struct State {
  bool started = false;
  std::int64_t last_ds = 0;
  double level = 0;
  double last_y = 0;
  int repeats = 0;
  int run_side = 0;
  int run_rows = 0;
  std::array<double, k_shift_rows> run_values{};
  std::array<double, k_window> recent{};
  int recent_rows = 0;
  double mean_surprise = 0;
  double mean_sustained = 0;
  // Which of the last k_density_rows rows were rare (bit 0 the last), and
  // the share of the series' recent rows (about k_long_rows) that were.
  std::uint32_t rare_rows = 0;
  double rare_share = 0;
  // Share of the series' recent rows (about k_long_rows) whose score reached
  // 1, 2, ... k_levels.
  std::array<double, k_levels> exceeded{};
};

// Which of the judgement's tests gave the score.
enum class Cause {
  none,       // the first row of a state: nothing to judge it against
  value,      // the value alone, against its band
  sustained,  // the last rows together, each a little off
  stuck,      // a value repeated longer than the history ever did
  level,      // the level beyond anything the history held
  density,    // rare values coming denser than the series' usual rate
  record,     // a value beyond every value of the series' recent rows
};

// The text an explanation gives for a cause.
const char* cause_text(Cause cause);

struct Judgement {
  bool anomalous = false;
  double expected = 0;
  double lower = 0;
  double upper = 0;
  double score = 0;
  Cause cause = Cause::none;
  // The score before the recent record lowered it (equal to `score` when it
  // did not): scores this high were common among the series' recent rows.
  double unrecorded_score = 0;
};

// The expected share of normal values a sensitivity flags: sensitivity /
// 1000, so 0.1 flags one normal value in 10,000.
double flagged_share(double sensitivity);

// Learns the parameters from rows in time order (at least 10), at the times
// they came; `step_ns` is the series' step (0: the median gap between rows).
Params fit(const std::vector<std::int64_t>& ds, const std::vector<double>& y, double sensitivity,
           std::int64_t step_ns = 0);

// The state at the start of a replay.
State initial_state(const Params& params);

// The rows a series recorded before the one judged, in the order they were
// recorded (time order, but for the odd late row); a byte of 0 in
// `ds_valid` or `y_valid` marks a row without a time or value (empty: every
// row has both). The judgement looks at the same time of day on the days
// before.
struct History {
  std::span<const std::int64_t> ds;
  std::span<const double> y;
  std::span<const std::uint8_t> ds_valid;
  std::span<const std::uint8_t> y_valid;
};

// A value judged alone is compared with the rows within this of the same
// time on each of the k_days_before days before it, and of the same time of
// the week on each of as many weeks before.
inline constexpr std::int64_t k_same_time_ns = 600'000'000'000LL;
inline constexpr int k_days_before = 2;

// A value that would be flagged alone is compared with the heights the
// series reached before: when k_heights_seen of the last k_replay_rows rows
// lay, as it does, three scales or more out on its side and within
// k_height_share of its distance from the expected value of it, that height
// is one the series knows.
inline constexpr int k_heights_seen = 3;
inline constexpr double k_height_share = 0.05;
// A value beyond every value of the last k_replay_rows rows is judged by its
// distance past the highest (or lowest) of them, in the mean spacing of the
// k_top_values highest.
inline constexpr std::size_t k_top_values = 10;

// Judges `y` at `ds` and moves the state past it. The first row of a state
// only starts it. `history`: the series' rows before it, when at hand.
Judgement step(const Params& params, State& state, std::int64_t ds, double y, const History* history = nullptr);

// The expected value at `ds` for the state as it stands (the level carried
// to `ds` plus the season there).
double expected_at(const Params& params, const State& state, std::int64_t ds);

// The state as its file holds it, rewritten at every judged row: a header
// line, the model id, then the fields in binary and a checksum of it all.
std::string encode_state(const State& state, std::string_view model_id);
// The state as text (a model file keeps its base state so, and state files
// written before the binary form were so).
std::string encode_state_text(const State& state, std::string_view model_id);
// Reads either form; none for anything but a whole, known state of that
// model.
std::optional<State> decode_state(std::string_view bytes, std::string_view model_id);

// Profile offset at `ds`.
double season_at(const Params& params, std::int64_t ds);

}  // namespace virn::context
