#include "prophet/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "internal.hpp"

namespace prophet {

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

// What one cut-off fit sends back to the parent: its index and one
// prediction per row after the cut-off.
struct CutoffResult {
  std::uint64_t index = 0;
  std::vector<double> yhat, lower, upper;
};

void append_bytes(std::string& out, const void* data, std::size_t len) {
  out.append(static_cast<const char*>(data), len);
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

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
  detail::fit_rows(detail::ModelAccess::state(cut), *job.rows, job.train_end[c], *job.sums);
  const std::span<const TimeNs> test(job.rows->ds.data() + job.train_end[c], job.test_end[c] - job.train_end[c]);
  const Forecast fc = cut.predict(test);
  r.yhat = fc.yhat;
  r.lower = fc.yhat_lower;
  r.upper = fc.yhat_upper;
  if (r.lower.empty()) {
    r.lower.assign(r.yhat.size(), std::nan(""));
    r.upper.assign(r.yhat.size(), std::nan(""));
  }
  return r;
}

std::string encode(const CutoffResult& r) {
  std::string out;
  const std::uint64_t n = r.yhat.size();
  append_bytes(out, &r.index, sizeof r.index);
  append_bytes(out, &n, sizeof n);
  for (const auto* v : {&r.yhat, &r.lower, &r.upper}) append_bytes(out, v->data(), n * sizeof(double));
  return out;
}

// Parses the stream of one worker; a leading 0xff byte carries a failure.
void decode(const std::string& data, std::vector<CutoffResult>& out, std::string& error) {
  if (!data.empty() && static_cast<unsigned char>(data[0]) == 0xff) {
    error = data.substr(1);
    return;
  }
  std::size_t pos = 0;
  const auto take = [&](void* dst, std::size_t len) {
    if (pos + len > data.size()) throw std::runtime_error("prophet cross-validation: a worker's result is cut short");
    std::memcpy(dst, data.data() + pos, len);
    pos += len;
  };
  while (pos < data.size()) {
    CutoffResult r;
    std::uint64_t n = 0;
    take(&r.index, sizeof r.index);
    take(&n, sizeof n);
    for (auto* v : {&r.yhat, &r.lower, &r.upper}) {
      v->resize(n);
      take(v->data(), n * sizeof(double));
    }
    out.push_back(std::move(r));
  }
}

struct SlotConfig {
  std::mutex mutex;
  std::string directory = fmt::format("/tmp/prophet-cv-slots-{}", ::getuid());
  int count = 0;
  std::function<void(int)> observer;
};

SlotConfig& slot_config() {
  static SlotConfig config;
  return config;
}

// The slots one cross-validation holds; given back when it goes out of scope
// (and by the kernel when the process dies, its forked workers included).
class SlotLease {
 public:
  // Waits for one slot, then takes up to `wanted` in all. Without a usable
  // slot directory nothing is held and `count()` is `wanted`.
  explicit SlotLease(int wanted) : count_(wanted) {
    std::string directory;
    int slots = 0;
    {
      SlotConfig& c = slot_config();
      const std::lock_guard<std::mutex> hold(c.mutex);
      directory = c.directory;
      slots = c.count;
      observer_ = c.observer;
    }
    if (directory.empty() || wanted < 1) return;
    if (slots <= 0) slots = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    std::vector<int> files;
    if (!open_slots(directory, slots, files)) return;
    // Polled rather than blocked on one slot: whichever frees first serves.
    for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      for (const int fd : files) {
        if (static_cast<int>(held_.size()) < wanted && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          held_.push_back(fd);
        } else if (std::find(held_.begin(), held_.end(), fd) == held_.end()) {
          ::close(fd);
        }
      }
      if (!held_.empty()) break;
      if (!open_slots(directory, slots, files)) return;
      std::this_thread::sleep_for(pause);
    }
    count_ = static_cast<int>(held_.size());
    if (observer_) observer_(count_);
  }
  ~SlotLease() {
    if (held_.empty()) return;
    if (observer_) observer_(-count_);
    for (const int fd : held_) ::close(fd);
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  int count() const { return count_; }

 private:
  // Opens every slot file, making the directory when needed; false (and
  // nothing open) when that fails or the directory is someone else's.
  static bool open_slots(const std::string& directory, int slots, std::vector<int>& files) {
    files.clear();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    for (int i = 0; i < slots; ++i) {
      const std::string path = fmt::format("{}/slot-{}", directory, i);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        for (const int f : files) ::close(f);
        files.clear();
        return false;
      }
      files.push_back(fd);
    }
    return true;
  }

  int count_ = 0;
  std::vector<int> held_;
  std::function<void(int)> observer_;
};

std::vector<CutoffResult> run_workers(const CvJob& job, int workers) {
  const std::size_t n_cut = job.cutoffs.size();
  std::vector<CutoffResult> results;
  if (workers <= 1) {
    for (std::size_t c = 0; c < n_cut; ++c) results.push_back(run_cutoff(job, c));
    return results;
  }

  struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string data;
  };
  std::vector<Child> children;
  const auto reap_all = [&](bool kill_them) {
    for (auto& ch : children) {
      if (ch.fd >= 0) ::close(ch.fd);
      ch.fd = -1;
      if (ch.pid > 0) {
        if (kill_them) ::kill(ch.pid, SIGKILL);
        int status = 0;
        while (::waitpid(ch.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
  };

  const pid_t parent = ::getpid();
  for (int w = 0; w < workers; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) {
      reap_all(true);
      throw std::runtime_error(fmt::format("prophet cross-validation: pipe failed: {}", std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      reap_all(true);
      throw std::runtime_error(fmt::format("prophet cross-validation: fork failed: {}", std::strerror(err)));
    }
    if (pid == 0) {
      // The caller may be a server worker that is stopped mid-fit; its
      // cut-off fits are then of no use and must not run on orphaned.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      for (const auto& ch : children) ::close(ch.fd);
      int code = 0;
      try {
        std::string out;
        for (std::size_t c = static_cast<std::size_t>(w); c < n_cut; c += static_cast<std::size_t>(workers)) {
          out += encode(run_cutoff(job, c));
        }
        write_all(fds[1], out);
      } catch (const std::exception& e) {
        write_all(fds[1], std::string(1, '\xff') + e.what());
        code = 1;
      } catch (...) {
        write_all(fds[1], std::string(1, '\xff') + "unknown failure");
        code = 1;
      }
      ::close(fds[1]);
      // Leave without the parent's exit handlers or stream buffers.
      ::_exit(code);
    }
    ::close(fds[1]);
    children.push_back({pid, fds[0], {}});
  }

  // Read every pipe as data arrives so that no worker blocks on a full pipe.
  std::size_t open = children.size();
  std::vector<pollfd> polls;
  char buffer[1 << 16];
  while (open > 0) {
    polls.clear();
    for (const auto& ch : children) {
      if (ch.fd >= 0) polls.push_back({ch.fd, POLLIN, 0});
    }
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      reap_all(true);
      throw std::runtime_error("prophet cross-validation: poll failed");
    }
    for (const auto& p : polls) {
      if (p.revents == 0) continue;
      auto& ch = *std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.fd == p.fd; });
      const ssize_t got = ::read(ch.fd, buffer, sizeof buffer);
      if (got > 0) {
        ch.data.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(ch.fd);
        ch.fd = -1;
        --open;
      }
    }
  }

  std::string error;
  bool abnormal = false;
  for (auto& ch : children) {
    int status = 0;
    while (::waitpid(ch.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ch.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abnormal = true;
  }
  for (const auto& ch : children) {
    std::string child_error;
    decode(ch.data, results, child_error);
    if (!child_error.empty() && error.empty()) error = child_error;
  }
  if (!error.empty()) throw std::runtime_error(error);
  if (abnormal) throw std::runtime_error("prophet cross-validation: a worker process failed");
  if (results.size() != n_cut) throw std::runtime_error("prophet cross-validation: a worker's results are missing");
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return results;
}

}  // namespace

TimeNs default_initial(const Model& fitted, TimeNs horizon) {
  double longest_days = 0.0;
  for (const auto& s : fitted.seasonalities()) longest_days = std::max(longest_days, s.period_days);
  const auto seasonal = static_cast<TimeNs>(std::llround(longest_days * static_cast<double>(k_ns_per_day)));
  return std::max(3 * horizon, seasonal);
}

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
    if (!has_rows && cutoff > first) cutoff = *(after - 1) - horizon;
    result.push_back(cutoff);
  }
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
                         std::optional<TimeNs> initial, int workers, bool intervals) {
  if (!fitted.fitted()) throw std::logic_error("prophet cross-validation: the model is not fitted");
  if (horizon <= 0) throw std::invalid_argument("prophet cross-validation: horizon must be positive");
  const TimeNs step = period.value_or(horizon / 2);
  if (step <= 0) throw std::invalid_argument("prophet cross-validation: period must be positive");
  const TimeNs init = initial.value_or(default_initial(fitted, horizon));

  const History& h = fitted.history();
  detail::Rows rows;
  rows.ds = h.ds;
  rows.y = h.y;
  for (const TimeNs t : rows.ds) {
    rows.days.push_back(static_cast<double>(t - rows.ds.front()) / static_cast<double>(k_ns_per_day));
  }

  CvJob job;
  job.rows = &rows;
  job.fitted = &fitted;
  job.intervals = intervals;
  job.cutoffs = generate_cutoffs(rows.ds, horizon, step, init);
  std::vector<std::size_t> marks;
  const Model probe = detail::model_for_cutoff(fitted);
  for (const TimeNs c : job.cutoffs) {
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

  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) cores = 1;
  int n_workers = workers > 0 ? workers : static_cast<int>(cores);
  n_workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n_workers), job.cutoffs.size()));
  std::vector<CutoffResult> results;
  {
    const SlotLease slots(n_workers);
    results = run_workers(job, slots.count());
  }

  CvTable cv;
  for (std::size_t c = 0; c < job.cutoffs.size(); ++c) {
    const auto& r = results[c];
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
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return cv.ds[a] - cv.cutoff[a] < cv.ds[b] - cv.cutoff[b];
    });
    horizon.resize(n);
    for (std::size_t r = 0; r < n; ++r) horizon[r] = cv.ds[order[r]] - cv.cutoff[order[r]];
    for (std::size_t r = 1; r <= n; ++r) {
      if (r == n || horizon[r] != horizon[r - 1]) end.push_back(r);
    }
    // A negative window asks for the rows one by one.
    if (rolling_window >= 0) {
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
    sape[r] = denom == 0.0 ? 0.0 : ae[r] / denom;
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
    const std::size_t take = std::max(end - groups.begin(g), w);
    window.assign(ape.begin() + static_cast<std::ptrdiff_t>(end - take), ape.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t mid = window.size() / 2;
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(mid), window.end());
    double median = window[mid];
    if (window.size() % 2 == 0) {
      median = (median + *std::max_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(mid))) / 2.0;
    }
    out.mdape.push_back(median);
  }
  return out;
}

void set_cv_slots(std::string directory, int count) {
  SlotConfig& c = slot_config();
  const std::lock_guard<std::mutex> hold(c.mutex);
  c.directory = std::move(directory);
  c.count = count;
}

void set_cv_slot_observer(std::function<void(int)> observer) {
  SlotConfig& c = slot_config();
  const std::lock_guard<std::mutex> hold(c.mutex);
  c.observer = std::move(observer);
}

}  // namespace prophet
