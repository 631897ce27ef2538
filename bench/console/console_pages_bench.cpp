// The console's pages at scale, measured as functions in this process:
//
//   console_pages_bench overview MODELDIR [COUNT]   makes COUNT (100,000)
//       small series folders in MODELDIR (when it holds none yet), then times
//       the index's first pass, a pass over unchanged folders, and "/" with
//       several queries (render time and page size).
//   console_pages_bench series MODELDIR [DAYS]      makes one series of DAYS
//       (900) days every five minutes with a fitted context model (when
//       MODELDIR/1 does not exist yet), then times "/series/1".
//
// The folders are written once through the store and copied byte for byte
// after that: making 100,000 series through the engine would take hours and
// measure nothing of the console. Each copy keeps a model, so every pass
// judges the last row as it would on a real server.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/functions.hpp"
#include "console/overview_page.hpp"
#include "console/series_index.hpp"
#include "console/series_page.hpp"
#include "series/file_names.hpp"
#include "series/settings_codec.hpp"
#include "series/tavrix_series.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using virn::Record;
using virn::Timestamp;

constexpr std::int64_t k_step = 300'000'000'000LL;
constexpr double k_pi = 3.141592653589793;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A context series of `rows` samples of a daily cycle, fitted by the engine.
void fitted_series(const std::string& folder, int rows, int variant) {
  virn::TavrixSeries series(folder, Record{{"backend", "context"}, {"freq", "300s"}, {"min_train_period", "1d"},
                                           {"max_history_period", "900d"}, {"autofit_period", "7d"},
                                           {"sensitivity", 0.05}});
  std::vector<double> values;
  std::vector<Timestamp> times;
  const std::int64_t end = Timestamp::now().ns / k_step * k_step;
  for (int i = 0; i < rows; ++i) {
    values.push_back(50 + 10 * variant + 20 * std::sin(2 * k_pi * i / 288) + std::sin(i * 1.7 + variant));
    times.push_back(Timestamp{end - static_cast<std::int64_t>(rows - i) * k_step});
  }
  virn::functions::record(series, values, times);
}

void make_folders(const fs::path& models, int count) {
  if (fs::exists(models / "1")) return;
  fs::create_directories(models);
  constexpr int k_templates = 10;
  std::vector<std::vector<std::pair<std::string, std::string>>> templates;
  const auto started = Clock::now();
  for (int t = 0; t < k_templates; ++t) {
    const fs::path folder = models / fmt::format(".template-{}", t);
    fitted_series(folder.string(), 2 * 288, t);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      files.emplace_back(name, slurp(entry.path()));
    }
    templates.push_back(std::move(files));
    fs::remove_all(folder);
  }
  for (int id = 1; id <= count; ++id) {
    const fs::path folder = models / std::to_string(id);
    fs::create_directory(folder);
    for (const auto& [name, bytes] : templates[static_cast<std::size_t>(id % k_templates)]) {
      std::ofstream(folder / name, std::ios::binary) << bytes;
    }
  }
  std::cout << fmt::format("made {} series folders in {:.1f} s\n", count, ms_since(started) / 1000);
}

int overview(const fs::path& models, int count) {
  make_folders(models, count);
  virn::console::SeriesIndex index(models, {});
  auto started = Clock::now();
  index.refresh();
  std::cout << fmt::format("index, first pass over {} folders (listed, not judged): {:.0f} ms\n",
                           index.snapshot()->series.size(), ms_since(started));
  started = Clock::now();
  index.refresh();
  std::cout << fmt::format("index, second pass (every series' last row judged): {:.0f} ms\n", ms_since(started));
  started = Clock::now();
  index.refresh();
  std::cout << fmt::format("index, pass over unchanged folders: {:.0f} ms\n", ms_since(started));

  const auto snapshot = index.snapshot();
  const std::vector<std::vector<std::pair<std::string, std::string>>> queries = {
      {},
      {{"page", "500"}},
      {{"sort", "value"}, {"order", "desc"}},
      {{"sort", "last"}, {"page", "700"}},
      {{"q", "9999"}},
      {{"flag", "stale"}},
  };
  for (const auto& query : queries) {
    virn::HttpRequest request{"GET", "/", query};
    std::string label;
    for (const auto& [k, v] : query) label += (label.empty() ? "?" : "&") + k + "=" + v;
    std::size_t size = 0;
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
      started = Clock::now();
      const std::string page = virn::console::overview_html(*snapshot, virn::console::parse_overview_query(request),
                                                             Timestamp::now(), "bench", 30);
      times.push_back(ms_since(started));
      size = page.size();
    }
    std::sort(times.begin(), times.end());
    std::cout << fmt::format("/{:<24} median {:6.1f} ms  (min {:.1f}, max {:.1f})  {} bytes\n", label, times[2],
                             times[0], times[4], size);
  }
  return 0;
}

int series(const fs::path& models, int days) {
  const fs::path folder = models / "1";
  if (!fs::exists(folder)) {
    fs::create_directories(models);
    const auto started = Clock::now();
    fitted_series(folder.string(), days * 288, 0);
    std::cout << fmt::format("made a series of {} days ({} rows) in {:.1f} s\n", days, days * 288,
                             ms_since(started) / 1000);
  }
  std::vector<double> times;
  std::size_t size = 0;
  for (int run = 0; run < 5; ++run) {
    const auto started = Clock::now();
    const auto page = virn::console::series_html(folder.string(), "1", {}, Timestamp::now(), 30);
    times.push_back(ms_since(started));
    size = page ? page->size() : 0;
  }
  std::sort(times.begin(), times.end());
  std::cout << fmt::format("/series/1 ({} days): median {:.0f} ms (min {:.0f}, max {:.0f}), {} bytes\n", days,
                           times[2], times[0], times[4], size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "overview") return overview(args[1], args.size() > 2 ? std::stoi(args[2]) : 100'000);
  if (args.size() >= 2 && args[0] == "series") return series(args[1], args.size() > 2 ? std::stoi(args[2]) : 900);
  std::cerr << "usage: console_pages_bench overview MODELDIR [COUNT] | series MODELDIR [DAYS]\n";
  return 2;
}
