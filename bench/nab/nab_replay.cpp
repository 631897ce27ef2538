// Replays every series of the NAB data through the isolation forest on the
// live engine's schedule and scores the detections against NAB's labelled
// anomaly windows.
//
// Schedule per series (as recording does it): each sample is first judged by
// the model as it stood before the sample, then recorded; a refit runs when
// the series was never fitted or the sample lies more than the refit period
// after the last fit, and only once the stored span exceeds the minimum
// training period. The fit sees the stored samples laid on a grid of the
// series' median step with forward fill. Rows older than the history period
// (counted back from the sample's time) are dropped.
//
// Output: one JSON object per line and feature set, for bench/nab/compare.py.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "iforest/iforest.hpp"
#include "util/floor_div.hpp"
#include "util/timestamp.hpp"

namespace {

constexpr std::int64_t k_second = 1'000'000'000LL;
// Every time and span in the replay is an integer count of nanoseconds, so these two constants are
// the only conversion factors needed.
constexpr std::int64_t k_day = 86'400 * k_second;

// "YYYY-MM-DD HH:MM:SS[.ffffff]" as wall-clock nanoseconds.
std::optional<std::int64_t> parse_time(const std::string& text) {
  int y = 0;
  unsigned mo = 0;
  unsigned d = 0;
  int h = 0;
  int mi = 0;
  int s = 0;
  // The last %d stops at a decimal point, so a fraction is dropped: "2014-04-01 00:05:07.250000"
  // gives second 7. Text with fewer than six readable fields gives nullopt, and the caller decides
  // what that means.
  if (std::sscanf(text.c_str(), "%d-%u-%u %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  return virn::Timestamp::from_civil(y, mo, d, h, mi, s).ns;
}

// One labelled series. ds and y run in parallel, one entry per sample in file order. windows holds
// (start, end) pairs in the same nanoseconds as ds, and key is both the file's path below data/
// and its name in the labels.
struct Series {
  std::string key;
  std::vector<std::int64_t> ds;
  std::vector<double> y;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

// Fills key, ds and y only; main adds the windows from the label file afterwards.
Series read_series(const std::filesystem::path& file, const std::string& key) {
  Series s;
  s.key = key;
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line;
  // The first line holds the column names and is thrown away.
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    // A line without a comma, such as a blank one at the end, is no sample and is passed over,
    // while a bad time or value throws and ends the run.
    if (comma == std::string::npos) continue;
    auto t = parse_time(line.substr(0, comma));
    if (!t) throw std::runtime_error("bad time in " + file.string() + ": " + line);
    s.ds.push_back(*t);
    s.y.push_back(std::stod(line.substr(comma + 1)));
  }
  return s;
}

// The median keeps a few gaps from stretching the grid. With an even number of steps the two
// middle ones are averaged: 300, 300, 600 and 900 s give 450 s.
std::int64_t median_step(const std::vector<std::int64_t>& ds) {
  std::vector<std::int64_t> steps;
  for (std::size_t i = 1; i < ds.size(); ++i) steps.push_back(ds[i] - ds[i - 1]);
  std::sort(steps.begin(), steps.end());
  const std::size_t n = steps.size();
  return n % 2 ? steps[n / 2] : (steps[n / 2 - 1] + steps[n / 2]) / 2;
}

// The stored rows laid on the grid midnight(first day) + k * step, each grid
// point taking the latest row at or before it.
iforest::Table prepare(const std::vector<std::int64_t>& ds, const std::vector<double>& y, std::int64_t step) {
  std::vector<std::size_t> order(ds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted so that ds and y stay paired. The sort must be stable: of two rows with the
  // same time the one recorded later comes last, and its value wins in the fill below.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ds[a] < ds[b]; });
  iforest::Table t;
  if (order.empty()) return t;
  const std::int64_t first = ds[order.front()];
  const std::int64_t last = ds[order.back()];
  const std::int64_t midnight = virn::floor_div(first, k_day) * k_day;
  // Start at the grid point at or before the first row. With a step of 5 minutes and a first row
  // at 00:07, g starts at 00:05.
  std::int64_t g = midnight + virn::floor_div(first - midnight, step) * step;
  std::size_t next = 0;
  std::optional<double> value;
  // The grid ends at or before the last row, so a last row at 00:12 on a 5-minute grid is not in
  // the table: the final point, 00:10, takes an earlier value.
  for (; g <= last; g += step) {
    while (next < order.size() && ds[order[next]] <= g) value = y[order[next++]];
    // The starting point can lie before the first row and then has nothing to carry forward. In
    // the example 00:05 is left out and 00:10 is the first point kept.
    if (!value) continue;
    t.ds.push_back(g);
    t.y.push_back(*value);
  }
  return t;
}

// Tallies of one replay, also used for the sum over all series. A sample counts once in the
// *_inside fields even when windows overlap, whereas each window it falls in is marked.
struct Counts {
  std::size_t windows = 0;           // every labelled window
  std::size_t judged_windows = 0;    // windows holding at least one judged point
  std::size_t detected_windows = 0;  // windows holding at least one detection
  std::size_t judged = 0;
  std::size_t judged_inside = 0;
  std::size_t detections = 0;
  std::size_t detections_inside = 0;
  std::size_t fits = 0;
};

Counts replay(const Series& s, const iforest::Params& params, std::int64_t min_train, std::int64_t refit,
              std::int64_t history) {
  Counts c;
  c.windows = s.windows.size();
  // Taken once over the whole series, so every refit lays its rows on the same step.
  const std::int64_t step = median_step(s.ds);
  std::vector<std::int64_t> stored_ds;
  std::vector<double> stored_y;
  std::optional<iforest::Pipeline> model;
  std::optional<std::int64_t> last_fit;
  std::vector<bool> window_judged(s.windows.size(), false);
  std::vector<bool> window_hit(s.windows.size(), false);
  for (std::size_t i = 0; i < s.ds.size(); ++i) {
    const std::int64_t t = s.ds[i];
    // Samples before the first fit are recorded but not judged, so a window that ends before it
    // counts in windows and not in judged_windows.
    if (model) {
      const bool anomaly = model->predict(t, s.y[i]);
      bool inside = false;
      for (std::size_t w = 0; w < s.windows.size(); ++w) {
        // Both ends of a window belong to it.
        if (t >= s.windows[w].first && t <= s.windows[w].second) {
          inside = true;
          window_judged[w] = true;
          if (anomaly) window_hit[w] = true;
        }
      }
      ++c.judged;
      c.judged_inside += inside;
      c.detections += anomaly;
      c.detections_inside += anomaly && inside;
    }
    stored_ds.push_back(t);
    stored_y.push_back(s.y[i]);
    // Rows are dropped from the front up to the first one young enough, which relies on samples
    // arriving in time order. A row exactly history old goes too.
    std::size_t keep_from = 0;
    while (keep_from < stored_ds.size() && stored_ds[keep_from] <= t - history) ++keep_from;
    if (keep_from > 0) {
      stored_ds.erase(stored_ds.begin(), stored_ds.begin() + static_cast<std::ptrdiff_t>(keep_from));
      stored_y.erase(stored_y.begin(), stored_y.begin() + static_cast<std::ptrdiff_t>(keep_from));
    }
    // Strictly more than the refit period: after a fit at day 31 with 7 days, a sample at exactly
    // day 38 does not refit, but the next later one does.
    if (!last_fit || t - *last_fit > refit) {
      // When the span is still too short last_fit stays as it is, so the next sample tries again.
      if (stored_ds.back() - stored_ds.front() > min_train) {
        last_fit = t;
        // The new model has seen this sample, which was judged above by the old one; it judges
        // from the next sample on.
        model = iforest::Pipeline::fit(prepare(stored_ds, stored_y, step), params);
        ++c.fits;
      }
    }
  }
  for (std::size_t w = 0; w < s.windows.size(); ++w) {
    c.judged_windows += window_judged[w];
    c.detected_windows += window_hit[w];
  }
  return c;
}

// Fractions are accepted: "0.5" gives twelve hours.
std::int64_t parse_days(const std::string& text) {
  return static_cast<std::int64_t>(std::stod(text) * static_cast<double>(k_day));
}

}  // namespace

int main(int argc, char** argv) try {
  std::filesystem::path root = VIRN_NAB_DIR;
  // The periods stay text until replay needs them, so the summary line repeats them as they were
  // given.
  std::string min_train = "30";
  std::string refit = "7";
  std::string history = "900";
  double contamination = 0.05;
  std::uint64_t seed = 42;
  std::vector<std::string> feature_sets;
  bool per_series = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--data") root = value();
    else if (a == "--min-train-days") min_train = value();
    else if (a == "--refit-days") refit = value();
    else if (a == "--contamination") contamination = std::stod(value());
    else if (a == "--features") feature_sets.push_back(value());
    else if (a == "--seed") seed = std::stoull(value());
    else if (a == "--per-series") per_series = true;
    else {
      std::cerr << "usage: nab_replay [--data DIR] [--min-train-days D] [--refit-days D] [--contamination C]"
                   " [--features LIST]... [--seed N] [--per-series]\n";
      return 2;
    }
  }
  // Any --features given replaces this pair instead of adding to it.
  if (feature_sets.empty()) feature_sets = {"y", "y,time_of_day"};

  nlohmann::json windows_json;
  {
    std::ifstream in(root / "labels" / "combined_windows.json");
    if (!in) {
      std::cerr << "cannot read " << (root / "labels" / "combined_windows.json") << "\n";
      return 1;
    }
    in >> windows_json;
  }
  std::vector<Series> all;
  for (auto it = windows_json.begin(); it != windows_json.end(); ++it) {
    // The labels cover all of NAB; the data folder may hold a subset.
    if (!std::filesystem::exists(root / "data" / it.key())) continue;
    Series s = read_series(root / "data" / it.key(), it.key());
    for (const auto& w : it.value()) {
      s.windows.emplace_back(*parse_time(w[0].get<std::string>()), *parse_time(w[1].get<std::string>()));
    }
    all.push_back(std::move(s));
  }

  for (const auto& features : feature_sets) {
    iforest::Params params = iforest::Params::from_map({{"features", features}});
    params.contamination = contamination;
    params.random_state = seed;
    Counts total;
    for (const auto& s : all) {
      // Each call starts with no model and no stored rows, so neither series nor feature sets
      // influence one another.
      Counts c = replay(s, params, parse_days(min_train), parse_days(refit), parse_days(history));
      if (per_series) {
        std::cout << nlohmann::json{{"impl", "virn"}, {"features", features}, {"series", s.key},
                                    {"windows", c.windows}, {"judged_windows", c.judged_windows},
                                    {"detected_windows", c.detected_windows}, {"judged", c.judged},
                                    {"judged_inside", c.judged_inside}, {"detections", c.detections},
                                    {"detections_inside", c.detections_inside}}
                  << "\n";
      }
      // Plain sums, so a series with more samples weighs more in the totals.
      total.windows += c.windows;
      total.judged_windows += c.judged_windows;
      total.detected_windows += c.detected_windows;
      total.judged += c.judged;
      total.judged_inside += c.judged_inside;
      total.detections += c.detections;
      total.detections_inside += c.detections_inside;
      total.fits += c.fits;
    }
    // The key "series" with the value "all" tells this line from the per-series ones. It is
    // flushed at once, so a finished feature set can be read while the next one runs.
    std::cout << nlohmann::json{{"impl", "virn"},
                                {"features", features},
                                {"series", "all"},
                                {"min_train_days", min_train},
                                {"refit_days", refit},
                                {"contamination", contamination},
                                {"seed", seed},
                                {"fits", total.fits},
                                {"windows", total.windows},
                                {"judged_windows", total.judged_windows},
                                {"detected_windows", total.detected_windows},
                                {"judged", total.judged},
                                {"judged_inside", total.judged_inside},
                                {"detections", total.detections},
                                {"detections_inside", total.detections_inside}}
              << std::endl;
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "nab_replay: " << e.what() << "\n";
  return 1;
}
