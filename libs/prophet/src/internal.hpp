#pragma once

// Pieces shared by the model, its fit and the cross-validation; not part of
// the library's interface.

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "prophet/model.hpp"

namespace prophet {

namespace detail {

// The training history of a model rebuilt from its parameters alone: read
// from its source the first time something asks for it (once, whichever
// thread asks first; a read that throws is tried again on the next call) and
// checked against what the parameters say of it.
class DeferredHistory {
 public:
  DeferredHistory(std::function<std::string()> source, std::size_t rows, std::size_t dates, TimeNs last)
      : source_(std::move(source)), rows_(rows), dates_(dates), last_(last) {}
  const History& history() {
    load();
    return history_;
  }
  const std::vector<TimeNs>& dates() {
    load();
    return history_dates_;
  }
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  std::size_t memory_bytes() const;

 private:
  void load();
  std::function<std::string()> source_;
  std::size_t rows_ = 0;
  std::size_t dates_ = 0;
  TimeNs last_ = 0;
  std::once_flag once_;
  std::atomic<bool> loaded_{false};
  History history_;
  std::vector<TimeNs> history_dates_;
};

// The draws behind the interval of a single time. They depend on the model
// alone, not on the time, so they are drawn once per model (for a time after
// the history, and for one within it) and kept; judging a sample asks for
// one time, and redrawing took most of its cost.
struct SingleRowDraws {
  std::vector<double> plain_noise;  // noise of the draws without a trend change, sorted
  std::vector<std::pair<double, double>> changed;  // level shift and noise of the others
};

class DrawCache {
 public:
  const SingleRowDraws& get(bool future, const std::function<SingleRowDraws()>& draw) {
    Slot& slot = future ? future_ : past_;
    std::call_once(slot.once, [&] { slot.draws = draw(); });
    return slot.draws;
  }
  std::size_t memory_bytes() const {
    return sizeof(DrawCache) + (future_.draws.plain_noise.capacity() + past_.draws.plain_noise.capacity()) * 8 +
           (future_.draws.changed.capacity() + past_.draws.changed.capacity()) * 16;
  }

 private:
  struct Slot {
    std::once_flag once;
    SingleRowDraws draws;
  };
  Slot future_, past_;
};

}  // namespace detail

struct Model::State {
  Settings settings;
  bool fitted = false;
  // Set for a model made for one cut-off: its seasonalities are given, not
  // chosen from the history.
  bool seasonalities_fixed = false;
  int n_changepoints = 25;
  std::vector<Seasonality> seasonalities;
  History history;
  std::vector<TimeNs> history_dates;
  // Set instead of the two above for a model rebuilt without its history;
  // shared by copies, which see the same rows.
  std::shared_ptr<detail::DeferredHistory> deferred;
  TimeNs last_date = 0;     // the last of history_dates
  // Shared by copies of a fitted model, replaced by every fit.
  std::shared_ptr<detail::DrawCache> draws = std::make_shared<detail::DrawCache>();
  std::size_t n_train = 0;  // training rows (duplicates counted)
  TimeNs start = 0;
  TimeNs t_scale = 0;
  double y_scale = 1.0;
  std::vector<TimeNs> changepoints;
  std::vector<double> changepoints_t;
  Params params;
};

namespace detail {

// Training rows sorted by time with NaN y left out; `days` is the time since
// the first row in days, the unit in which sums over rows are kept.
struct Rows {
  std::vector<TimeNs> ds;
  std::vector<double> y;
  std::vector<double> days;
};

int seasonality_columns(const std::vector<Seasonality>& seasonalities);

// Fourier features of the seasonalities for the given times, one row per
// time. With no seasonality, one column of zeros.
void fill_features(const std::vector<Seasonality>& seasonalities, std::span<const TimeNs> ds,
                   Eigen::Ref<Eigen::MatrixXd> out);

// The built-in seasonalities that the settings switch on for these rows.
std::vector<Seasonality> choose_seasonalities(const Settings& settings, std::span<const TimeNs> ds);

// Row indices of the changepoints among `n` sorted rows; `n_changepoints` is
// shrunk in place for short histories.
std::vector<std::size_t> changepoint_rows(std::size_t n, int& n_changepoints, double range);

// Sums over leading rows that let the normal equations of the fit for any
// leading part of the rows be assembled without another pass over them.
class RowSums {
 public:
  // `marks` are row counts at which sums are kept (changepoint rows and
  // subset ends); `ends` those at which the feature cross-products are kept.
  RowSums(const Rows& rows, const std::vector<Seasonality>& seasonalities,
          std::vector<std::size_t> marks, std::vector<std::size_t> ends);

  // Normal equations of the first `n` rows: the Gram matrix of the columns
  // [t, 1, (t - s_j)+ ..., features] and their products with y / y_scale.
  struct Equations {
    Eigen::MatrixXd gram;
    Eigen::VectorXd zy;
    double yy = 0.0;
  };
  Equations equations(std::size_t n, std::span<const std::size_t> changepoint_starts,
                      std::span<const double> changepoint_days, double span_days,
                      double y_scale) const;

 private:
  struct Mark {
    long double s1 = 0, s2 = 0, sy = 0, syu = 0, syy = 0;
    std::vector<long double> sx, sxu, sxy;
  };
  const Mark& at(std::size_t n) const;

  int k_ = 0;
  std::vector<std::size_t> marks_;
  std::vector<Mark> sums_;
  Mark zero_;
  std::vector<std::size_t> ends_;
  std::vector<Eigen::MatrixXd> xx_;
};

struct ModelAccess {
  static Model::State& state(Model& m) { return *m.state_; }
  static const Model::State& state(const Model& m) { return *m.state_; }
};

// Fits the model's trend and seasonal parameters on the first `n` rows.
// `state` holds the settings, seasonalities and n_changepoints; the fit sets
// start, scales, changepoints and params.
void fit_rows(Model::State& state, const Rows& rows, std::size_t n, const RowSums& sums);

// The changepoint rows and the row counts that fit_rows needs sums for.
void needed_marks(const Model::State& state, std::size_t n, std::vector<std::size_t>& marks,
                  const Rows& rows);

// A model for one cut-off of the cross-validation: the fitted model's
// settings, seasonalities and changepoint count, no automatic choice;
// without `intervals` it simulates no uncertainty.
Model model_for_cutoff(const Model& fitted, bool intervals = true);

// A fixed-seed source of the draws behind the uncertainty intervals
// (xoshiro256** seeded through splitmix64): the same seed gives the same
// draws on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double normal();
  double laplace(double scale);

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  std::uint64_t state_[4] = {};
  bool has_spare_ = false;
  double spare_ = 0.0;
};

// The value at quantile q of `values` (reordered), interpolating linearly
// between order statistics.
double quantile(std::vector<double>& values, double q);

}  // namespace detail
}  // namespace prophet
