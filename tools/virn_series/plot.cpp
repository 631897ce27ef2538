// virn-series plot FOLDER: the recent history of one series as an SVG
// file (views/series_plot draws it; the console shows the same picture).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "views/series_plot.hpp"

namespace virn::series_tool {
namespace {

namespace fs = std::filesystem;

// A fit can hold the lock for minutes; an operator waiting at a terminal
// would rather be told and try again.
constexpr std::chrono::milliseconds k_lock_wait{10'000};

struct Options {
  std::string folder;
  double days = 7;
  std::optional<std::string> output;
};

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_folder = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--days" || a == "-o") {
      if (i + 1 == args.size()) throw UsageError(a + " needs a value");
      const std::string& value = args[++i];
      if (a == "-o") {
        o.output = value;
        continue;
      }
      std::size_t used = 0;
      try {
        o.days = std::stod(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != value.size() || !(o.days > 0) || o.days > 36500) {
        throw UsageError("--days \"" + value + "\" is not a positive number of days");
      }
    } else if (a.starts_with("-") && a != "-") {
      throw UsageError("unknown option " + a + " for plot");
    } else if (have_folder) {
      throw UsageError("wrong number of arguments for plot");
    } else {
      o.folder = a;
      have_folder = true;
    }
  }
  if (!have_folder) throw UsageError("wrong number of arguments for plot");
  return o;
}

bool to_stdout(const Options& o) { return !o.output || *o.output == "-"; }

// The series folder belongs to the store: a stray file there would be
// taken for part of the series.
void check_output(const Options& o) {
  if (to_stdout(o)) return;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(*o.output), ec);
  const fs::path folder = fs::weakly_canonical(fs::absolute(o.folder), ec);
  if (target.parent_path() == folder) {
    throw std::runtime_error("will not write " + *o.output + " into the series folder");
  }
}

void write_output(const Options& o, const std::string& svg) {
  if (to_stdout(o)) {
    std::cout << svg;
    return;
  }
  std::ofstream out(*o.output, std::ios::binary | std::ios::trunc);
  out << svg;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + *o.output);
}

}  // namespace

int plot(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  check_output(options);
  const views::PlotData data = views::gather_plot(options.folder, options.days, k_lock_wait);
  if (data.model_failed) std::cerr << "virn-series: " << data.note << "\n";
  const std::string svg = views::render_plot_svg(data);
  write_output(options, svg);
  return 0;
}

}  // namespace virn::series_tool
