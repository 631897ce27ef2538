// Fits our Prophet model on a CSV series (ds,y), cross-validates it with the
// backend's settings and forecasts 30 days; prints timings, peak memory and
// the results as one JSON object.
//
//   prophet_driver <csv> <interval_width> <horizon_days> [workers]
//
// PROPHET_OPTIMIZER=exact fits with the exact solve instead of the search.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "anomaly_detection/backend/prophet/cv_process_pool.hpp"
#include "prophet/diagnostics.hpp"
#include "prophet/model.hpp"
#include "util/timestamp.hpp"

namespace {

using prophet::TimeNs;

TimeNs parse_time(const std::string& text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf stops at the first field it can't match and returns how many it filled, so three is
  // enough: "2024-01-05" gives 3 and leaves the time at midnight, while "2024-01-05 10:30" gives 5
  // with the seconds still 0.
  const int got = std::sscanf(text.c_str(), "%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s);
  if (got < 3) throw std::runtime_error("bad date: " + text);
  return virn::Timestamp::from_civil(y, mo, d, static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s)).ns;
}

// Trims both ends only, so quotes and spaces inside the field stay; a field of nothing but these
// characters comes back empty.
std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '"' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '"' || s.front() == ' ')) s.erase(s.begin());
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: prophet_driver <csv> <interval_width> <horizon_days> [workers]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // Turning each CR into LF lets getline split files with CR-only line ends too. A CRLF pair
  // becomes two LFs, and the empty line between them is skipped below.
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  std::vector<TimeNs> ds;
  std::vector<double> y;
  std::istringstream lines(text);
  std::string line;
  // The first line that isn't empty is dropped without checking its column names.
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (header) {
      header = false;
      continue;
    }
    const auto comma = line.find(',');
    ds.push_back(parse_time(strip(line.substr(0, comma))));
    const std::string v = strip(line.substr(comma + 1));
    // A missing value still takes a slot as NaN, which keeps y the same length as ds and each
    // value beside its time.
    y.push_back(v == "NaN" || v == "nan" || v.empty() ? std::nan("") : std::stod(v));
  }
  const double width = std::stod(argv[2]);
  // Fractions of a day work, cut to whole seconds before scaling: 0.5 becomes 43200 seconds, then
  // nanoseconds.
  const TimeNs horizon = static_cast<TimeNs>(std::stod(argv[3]) * 86400.0) * prophet::k_ns_per_second;
  const int workers = argc > 4 ? std::stoi(argv[4]) : 0;

  nlohmann::json out;
  auto t0 = std::chrono::steady_clock::now();
  auto settings = prophet::Settings::from_params({}, width);
  // PROPHET_OPTIMIZER=exact compares the exact solve with the search.
  if (const char* opt = std::getenv("PROPHET_OPTIMIZER"); opt != nullptr && std::string(opt) == "exact") {
    settings.optimizer = prophet::Optimizer::exact;
  }
  prophet::Model model(settings);
  model.fit(ds, y);
  out["fit_s"] = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  const auto future = model.make_future(30, prophet::k_ns_per_day);
  const auto fc = model.predict(future);
  out["predict_s"] = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  // One step past the end, as long as the gap between the last two history dates: after 10:00 and
  // 10:05 it asks for 10:10. It needs at least two dates in the history.
  const TimeNs one_step[] = {model.history_dates().back() + (model.history_dates().back() -
                                                              model.history_dates()[model.history_dates().size() - 2])};
  const auto first = model.predict(one_step);
  out["predict_one_s"] = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  const auto cv =
      prophet::cross_validation(model, horizon, std::nullopt, std::nullopt, virn::forked_cv_runner(workers));
  const auto t_metrics = std::chrono::steady_clock::now();
  const auto metrics = prophet::performance_metrics(cv);
  // Read after the metrics are computed, so cv_s includes the time that metrics_s reports
  // separately.
  out["cv_s"] = seconds_since(t0);
  out["metrics_s"] = seconds_since(t_metrics);

  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  // Counts only children that have ended and been waited for, so it must come after the
  // cross-validation. Its ru_maxrss is the peak of the largest single child, not a sum over the
  // workers.
  getrusage(RUSAGE_CHILDREN, &children);
  out["peak_rss_kb"] = self.ru_maxrss;
  out["peak_rss_children_kb"] = children.ru_maxrss;

  std::vector<std::string> seasons;
  for (const auto& s : model.seasonalities()) seasons.push_back(s.name);
  out["seasonalities"] = seasons;
  out["n_changepoints"] = model.n_changepoints();
  out["sigma_obs"] = model.params().sigma_obs;
  out["k"] = model.params().k;
  out["m"] = model.params().m;
  out["delta"] = model.params().delta;
  out["beta"] = model.params().beta;
  double abs_delta = 0.0;
  for (const double d : model.params().delta) abs_delta += std::abs(d);
  // The mean absolute changepoint delta: 0.2 and -0.4 give 0.3. Without changepoints it is 0,
  // which avoids dividing by zero.
  out["lambda"] = model.params().delta.empty() ? 0.0 : abs_delta / model.params().delta.size();
  out["yhat"] = fc.yhat;
  out["yhat_lower"] = fc.yhat_lower;
  out["yhat_upper"] = fc.yhat_upper;
  out["one_step"] = {first.yhat[0], first.yhat_lower[0], first.yhat_upper[0]};
  out["cv_rows"] = cv.ds.size();
  // The cutoff column has an entry per predicted row and so repeats; the set reduces it to the
  // distinct cut-offs.
  out["cutoffs"] = cv.cutoff.empty() ? 0 : std::set<TimeNs>(cv.cutoff.begin(), cv.cutoff.end()).size();
  out["rmse"] = metrics.rmse.front();
  double lo = y.front(), hi = y.front();
  for (const double v : y) {
    if (!std::isnan(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  out["y_range"] = hi - lo;
  // Without an indent argument dump() keeps the object on one line, and it writes NaN as null.
  std::cout << out.dump() << "\n";
  return 0;
}
