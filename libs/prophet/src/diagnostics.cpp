/*
 * Back-tests a fitted model and measures its errors. cross_validation chooses cut-off times,
 * refits at each on the rows up to it, predicts the rows within one horizon after it and joins the
 * predictions into one table. The fits pass through a runner as byte strings, so encode and decode
 * must agree on their layout. performance_metrics and first_window_rmse then sort that table by
 * distance from the cut-off and average errors over a sliding window, sharing HorizonGroups so
 * that both use the same windows.
 */
#include "prophet/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "internal.hpp"

namespace prophet {

// Takes the seasonalities and changepoint count from the fitted state, because the settings hold
// only what was asked for: an automatic seasonality or a changepoint count shrunk for a short
// history shows up only there. Every cut-off model thus has the structure of the model being
// judged.
Model detail::model_for_cutoff(const Model& fitted, bool intervals) {
  Settings settings = fitted.settings();
  if (!intervals) settings.uncertainty_samples = 0;
  Model m(settings);
  auto& st = detail::ModelAccess::state(m);
  const auto& from = detail::ModelAccess::state(fitted);
  st.seasonalities = from.seasonalities;
  st.seasonalities_fixed = true;
  st.n_changepoints = from.n_changepoints;
  return m;
}

namespace {

// What one cut-off fit gives back: one prediction per row after the cut-off.
struct CutoffResult {
  std::uint64_t index = 0;
  std::vector<double> yhat, lower, upper;
};

void append_bytes(std::string& out, const void* data, std::size_t len) {
  out.append(static_cast<const char*>(data), len);
}

// What all the fits read in common. The pointers refer to the caller's model and to locals of
// cross_validation, so no task may run after that function returns. The three vectors run
// parallel, one entry per cut-off.
struct CvJob {
  const detail::Rows* rows = nullptr;
  const detail::RowSums* sums = nullptr;
  const Model* fitted = nullptr;
  std::vector<TimeNs> cutoffs;
  std::vector<std::size_t> train_end;  // rows up to the cut-off
  std::vector<std::size_t> test_end;   // rows up to cut-off + horizon
  bool intervals = true;
};

CutoffResult run_cutoff(const CvJob& job, std::size_t c) {
  Model cut = detail::model_for_cutoff(*job.fitted, job.intervals);
  CutoffResult r;
  r.index = c;
  // Only the first train_end[c] rows are fitted; the shared row sums spare each cut-off its own
  // pass over them.
  detail::fit_rows(detail::ModelAccess::state(cut), *job.rows, job.train_end[c], *job.sums);
  const std::span<const TimeNs> test(job.rows->ds.data() + job.train_end[c], job.test_end[c] - job.train_end[c]);
  const Forecast fc = cut.predict(test);
  r.yhat = fc.yhat;
  r.lower = fc.yhat_lower;
  r.upper = fc.yhat_upper;
  // Without simulation the forecast has no bounds. NaN fills them to the length of yhat, because
  // encode copies that many doubles from each of the three vectors.
  if (r.lower.empty()) {
    r.lower.assign(r.yhat.size(), std::nan(""));
    r.upper.assign(r.yhat.size(), std::nan(""));
  }
  return r;
}

// Host byte order: a result never leaves the host that made it.
std::string encode(const CutoffResult& r) {
  // The layout is index, row count, then yhat, lower and upper in full. Five rows take 8 + 8 + 3 *
  // 5 * 8 = 136 bytes.
  std::string out;
  const std::uint64_t n = r.yhat.size();
  append_bytes(out, &r.index, sizeof r.index);
  append_bytes(out, &n, sizeof n);
  for (const auto* v : {&r.yhat, &r.lower, &r.upper}) append_bytes(out, v->data(), n * sizeof(double));
  return out;
}

// The result of cut-off `index`, which predicts `rows` rows. A runner passes
// on what its worker sent, so nothing here is taken on trust.
CutoffResult decode(const std::string& data, std::size_t index, std::size_t rows) {
  std::size_t pos = 0;
  const auto take = [&](void* dst, std::size_t len) {
    // pos never passes data.size(), so the subtraction cannot wrap around; comparing pos + len
    // instead could overflow.
    if (len > data.size() - pos) throw std::runtime_error("prophet cross-validation: a worker's result is cut short");
    std::memcpy(dst, data.data() + pos, len);
    pos += len;
  };
  CutoffResult r;
  std::uint64_t n = 0;
  take(&r.index, sizeof r.index);
  take(&n, sizeof n);
  // Checked before any resize, so the memory reserved below follows the caller's row count and not
  // a number read from the bytes. The index check also catches results returned in the wrong
  // order.
  if (r.index != index || n != rows) {
    throw std::runtime_error("prophet cross-validation: a worker's result belongs to no cut-off it was given");
  }
  for (auto* v : {&r.yhat, &r.lower, &r.upper}) {
    v->resize(rows);
    take(v->data(), rows * sizeof(double));
  }
  if (pos != data.size()) throw std::runtime_error("prophet cross-validation: a worker's result has trailing bytes");
  return r;
}

}  // namespace

std::vector<std::string> run_in_order(std::size_t count, const Task& task) {
  std::vector<std::string> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) results.push_back(task(i));
  return results;
}

TimeNs default_initial(const Model& fitted, TimeNs horizon) {
  double longest_days = 0.0;
  for (const auto& s : fitted.seasonalities()) longest_days = std::max(longest_days, s.period_days);
  // Periods may be fractional days, hence the rounding to whole nanoseconds. With a 30-day horizon
  // and a 365.25-day season the result is 365.25 days, as three horizons are only 90; a 200-day
  // horizon gives 600.
  const auto seasonal = static_cast<TimeNs>(std::llround(longest_days * static_cast<double>(k_ns_per_day)));
  return std::max(3 * horizon, seasonal);
}

// Walks back from one horizon before the last row in steps of `period`, which must be positive for
// the walk to end. For daily rows 0 to 100, horizon 10, period 5 and initial 30 it visits 90, 85,
// ..., 30, 25, drops 25 and returns 30 to 90 ascending.
std::vector<TimeNs> generate_cutoffs(std::span<const TimeNs> ds, TimeNs horizon, TimeNs period, TimeNs initial) {
  if (ds.empty()) throw std::invalid_argument("prophet cross-validation: no rows");
  const TimeNs first = ds.front();
  TimeNs cutoff = ds.back() - horizon;
  if (cutoff < first) throw std::invalid_argument("prophet cross-validation: less data than horizon");
  std::vector<TimeNs> result{cutoff};
  while (result.back() >= first + initial) {
    cutoff -= period;
    // A cut-off followed by a gap longer than the horizon would predict no
    // rows; move it to a horizon before the last row ahead of it.
    const auto after = std::upper_bound(ds.begin(), ds.end(), cutoff);
    const bool has_rows = after != ds.end() && *after <= cutoff + horizon;
    // cutoff > first guarantees a row at or before the cut-off, so after - 1 is valid. With rows
    // at days 0 to 20 and 50 to 60, horizon 10 and a cut-off of 35, the move goes to 20 - 10 = 10,
    // from where day 20 is just within reach.
    if (!has_rows && cutoff > first) cutoff = *(after - 1) - horizon;
    result.push_back(cutoff);
  }
  // The loop ends on a cut-off that leaves too little history, so the last entry always goes. If
  // even the first one was too early, the loop never ran and nothing remains.
  result.pop_back();
  if (result.empty()) {
    throw std::invalid_argument(
        "prophet cross-validation: less data than horizon after initial window; make horizon or initial "
        "shorter");
  }
  std::reverse(result.begin(), result.end());
  return result;
}

CvTable cross_validation(const Model& fitted, TimeNs horizon, std::optional<TimeNs> period,
                         std::optional<TimeNs> initial, const TaskRunner& runner, bool intervals) {
  if (!fitted.fitted()) throw std::logic_error("prophet cross-validation: the model is not fitted");
  if (horizon <= 0) throw std::invalid_argument("prophet cross-validation: horizon must be positive");
  // Integer division makes this 0 for a horizon of 1 ns, which the next check rejects; a zero step
  // would keep generate_cutoffs looping forever.
  const TimeNs step = period.value_or(horizon / 2);
  if (step <= 0) throw std::invalid_argument("prophet cross-validation: period must be positive");
  const TimeNs init = initial.value_or(default_initial(fitted, horizon));

  const History& h = fitted.history();
  detail::Rows rows;
  rows.ds = h.ds;
  rows.y = h.y;
  // With no rows the body never runs, so front() is not reached, and generate_cutoffs throws on
  // the empty dates below.
  for (const TimeNs t : rows.ds) {
    rows.days.push_back(static_cast<double>(t - rows.ds.front()) / static_cast<double>(k_ns_per_day));
  }

  CvJob job;
  job.rows = &rows;
  job.fitted = &fitted;
  job.intervals = intervals;
  job.cutoffs = generate_cutoffs(rows.ds, horizon, step, init);
  std::vector<std::size_t> marks;
  // Stands in for the cut-off models when collecting marks: it has the same changepoint count, so
  // the marks can be gathered before any fit runs.
  const Model probe = detail::model_for_cutoff(fitted);
  for (const TimeNs c : job.cutoffs) {
    // upper_bound puts a row dated exactly at the cut-off into training, and one exactly a horizon
    // later into the test rows. For daily rows from day 0, cut-off 30 and horizon 10, train is 31
    // and test is 41, so days 31 to 40 are predicted.
    const auto train = static_cast<std::size_t>(std::upper_bound(rows.ds.begin(), rows.ds.end(), c) - rows.ds.begin());
    const auto test =
        static_cast<std::size_t>(std::upper_bound(rows.ds.begin(), rows.ds.end(), c + horizon) - rows.ds.begin());
    if (train < 2) {
      throw std::invalid_argument(
          "prophet cross-validation: less than two datapoints before cutoff; increase initial window");
    }
    job.train_end.push_back(train);
    job.test_end.push_back(test);
    detail::needed_marks(detail::ModelAccess::state(probe), train, marks, rows);
  }
  // One pass over the rows serves the fits of every cut-off.
  const detail::RowSums sums(rows, fitted.seasonalities(), marks, job.train_end);
  job.sums = &sums;

  const std::size_t n_cut = job.cutoffs.size();
  // Captures the job by reference, so a runner must finish every call before it returns.
  const Task task = [&job](std::size_t c) { return encode(run_cutoff(job, c)); };
  const std::vector<std::string> results = runner ? runner(n_cut, task) : run_in_order(n_cut, task);
  if (results.size() != n_cut) throw std::runtime_error("prophet cross-validation: a worker's results are missing");

  CvTable cv;
  for (std::size_t c = 0; c < n_cut; ++c) {
    const CutoffResult r = decode(results[c], c, job.test_end[c] - job.train_end[c]);
    // i walks the history and j the prediction; they stay paired because the history is sorted and
    // predict answers in time order.
    for (std::size_t i = job.train_end[c], j = 0; i < job.test_end[c]; ++i, ++j) {
      cv.ds.push_back(rows.ds[i]);
      cv.yhat.push_back(r.yhat[j]);
      cv.yhat_lower.push_back(r.lower[j]);
      cv.yhat_upper.push_back(r.upper[j]);
      cv.y.push_back(rows.y[i]);
      cv.cutoff.push_back(job.cutoffs[c]);
    }
  }
  return cv;
}

namespace {

// The cross-validation rows in horizon order, grouped by equal horizon, with
// the window of `rolling_window` of them; windows slide a group at a time.
struct HorizonGroups {
  std::vector<std::size_t> order;  // table rows by horizon
  std::vector<TimeNs> horizon;     // per sorted row
  std::vector<std::size_t> end;    // one past each group's last sorted row
  std::size_t window = 1;

  HorizonGroups(const CvTable& cv, double rolling_window) {
    if (std::isnan(rolling_window)) throw std::invalid_argument("prophet performance metrics: rolling_window is NaN");
    const std::size_t n = cv.ds.size();
    if (n == 0) throw std::invalid_argument("prophet performance metrics: no cross-validation rows");
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps rows of equal horizon in table order, which is cut-off order, so the
    // result is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return cv.ds[a] - cv.cutoff[a] < cv.ds[b] - cv.cutoff[b];
    });
    horizon.resize(n);
    for (std::size_t r = 0; r < n; ++r) horizon[r] = cv.ds[order[r]] - cv.cutoff[order[r]];
    // Going up to r == n closes the last group too: horizons 1, 1, 2 give ends 2 and 3.
    for (std::size_t r = 1; r <= n; ++r) {
      if (r == n || horizon[r] != horizon[r - 1]) end.push_back(r);
    }
    // A negative window asks for the rows one by one.
    if (rolling_window >= 0) {
      // At least one row and at most all of them: 0.1 of 95 rows gives 9, and 0 gives 1, which
      // makes each window the mean of a single horizon group.
      const double rows = std::floor(rolling_window * static_cast<double>(n));
      window = static_cast<std::size_t>(std::clamp(rows, 1.0, static_cast<double>(n)));
    }
  }

  std::size_t begin(std::size_t g) const { return g == 0 ? 0 : end[g - 1]; }

  // Prefix sums per group of a value given per sorted row.
  std::vector<long double> prefix(const std::vector<double>& v) const {
    std::vector<long double> p(end.size() + 1, 0.0L);
    std::size_t r = 0;
    for (std::size_t g = 0; g < end.size(); ++g) {
      long double sum = 0.0L;
      for (; r < end[g]; ++r) sum += v[r];
      p[g + 1] = p[g] + sum;
    }
    return p;
  }

  // Mean over the window that ends with group g and starts in group `left`:
  // the rows of `left` beyond the window count at their group's mean.
  double window_mean(const std::vector<long double>& p, std::size_t g, std::size_t left) const {
    const auto rows_in = static_cast<long double>(end[g] - begin(left));
    const long double extra = rows_in - static_cast<long double>(window);
    const auto left_n = static_cast<long double>(end[left] - begin(left));
    const long double total = p[g + 1] - p[left];
    const long double left_sum = p[left + 1] - p[left];
    return static_cast<double>((total - extra * left_sum / left_n) / static_cast<long double>(window));
  }

  // Moves `left` right while the window keeps at least its size.
  void advance(std::size_t g, std::size_t& left) const {
    while (end[g] - end[left] >= window) ++left;
  }
};

}  // namespace

double first_window_rmse(const CvTable& cv, double rolling_window) {
  const HorizonGroups groups(cv, rolling_window);
  std::vector<double> se(groups.order.size());
  for (std::size_t r = 0; r < se.size(); ++r) {
    const std::size_t i = groups.order[r];
    se[r] = (cv.y[i] - cv.yhat[i]) * (cv.y[i] - cv.yhat[i]);
  }
  if (rolling_window < 0) return std::sqrt(se.front());
  // The window is never larger than the row count, so some group reaches it and the search ends.
  std::size_t g = 0;
  while (groups.end[g] < groups.window) ++g;
  std::size_t left = 0;
  groups.advance(g, left);
  return std::sqrt(groups.window_mean(groups.prefix(se), g, left));
}

Metrics performance_metrics(const CvTable& cv, double rolling_window) {
  const HorizonGroups groups(cv, rolling_window);
  const std::size_t n = groups.order.size();
  const std::vector<TimeNs>& hz = groups.horizon;
  std::vector<double> se(n), ae(n), ape(n), sape(n), cover(n);
  bool with_mape = true;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t i = groups.order[r];
    const double err = cv.y[i] - cv.yhat[i];
    se[r] = err * err;
    ae[r] = std::abs(err);
    const double ay = std::abs(cv.y[i]);
    if (ay < 1e-8) with_mape = false;
    ape[r] = ae[r] / ay;
    const double denom = (ay + std::abs(cv.yhat[i])) / 2.0;
    // The denominator is 0 only when y and yhat are both 0, an exact hit that counts as no error.
    sape[r] = denom == 0.0 ? 0.0 : ae[r] / denom;
    // Comparisons with NaN are false, so rows without bounds count as not covered.
    cover[r] = (cv.yhat_lower[i] <= cv.y[i] && cv.y[i] <= cv.yhat_upper[i]) ? 1.0 : 0.0;
  }

  Metrics out;
  if (rolling_window < 0) {
    out.horizon = hz;
    out.mse = se;
    for (const double v : se) out.rmse.push_back(std::sqrt(v));
    out.mae = ae;
    if (with_mape) out.mape = ape;
    out.mdape = ape;
    out.smape = sape;
    out.coverage = cover;
    return out;
  }
  const std::size_t w = groups.window;
  const auto p_se = groups.prefix(se), p_ae = groups.prefix(ae), p_ape = groups.prefix(ape),
             p_sape = groups.prefix(sape), p_cover = groups.prefix(cover);

  std::size_t left = 0;  // leftmost group of the window
  std::vector<double> window;
  for (std::size_t g = 0; g < groups.end.size(); ++g) {
    // Groups before the first full window give no output row, so the result can have fewer rows
    // than there are distinct horizons.
    if (groups.end[g] < w) continue;
    groups.advance(g, left);
    out.horizon.push_back(hz[groups.begin(g)]);
    const double mse = groups.window_mean(p_se, g, left);
    out.mse.push_back(mse);
    out.rmse.push_back(std::sqrt(mse));
    out.mae.push_back(groups.window_mean(p_ae, g, left));
    if (with_mape) out.mape.push_back(groups.window_mean(p_ape, g, left));
    out.smape.push_back(groups.window_mean(p_sape, g, left));
    out.coverage.push_back(groups.window_mean(p_cover, g, left));

    const std::size_t end = groups.end[g];
    // A median cannot weight part of a group as window_mean does, so it takes the last w sorted
    // rows, or the whole group when that is larger. end is at least w here, so the start stays in
    // range.
    const std::size_t take = std::max(end - groups.begin(g), w);
    window.assign(ape.begin() + static_cast<std::ptrdiff_t>(end - take), ape.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t mid = window.size() / 2;
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(mid), window.end());
    double median = window[mid];
    if (window.size() % 2 == 0) {
      // nth_element leaves the smaller half before mid, so its maximum is the other middle value:
      // 1, 3, 5, 9 give 5 and 3, hence 4.
      median = (median + *std::max_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(mid))) / 2.0;
    }
    out.mdape.push_back(median);
  }
  return out;
}

}  // namespace prophet
