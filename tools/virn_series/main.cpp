// virn-series: look into and repair series folders without writing code.
//
//   virn-series show FOLDER          settings and a summary of the data
//   virn-series export FOLDER        the data table as CSV on standard output
//   virn-series import FOLDER CSV    replace the data table with the CSV's rows
//   virn-series status MODELDIR      one line per series folder (status.cpp)
//   virn-series plot FOLDER          the recent history as an SVG (plot.cpp)
//   virn-series explain FOLDER [TIME] why a stored row is judged as it is (explain.cpp)
//
// show and export only read; they never create a file. import checks the
// whole CSV before it writes, holds the series lock while it works, and
// writes through the store's own save path. Every failure prints one line
// on standard error and exits with status 1.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "series/data_csv.hpp"
#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace {

namespace fs = std::filesystem;
using virn::series_tool::UsageError;

constexpr const char* k_usage =
    "usage: virn-series show FOLDER\n"
    "       virn-series export FOLDER\n"
    "       virn-series import FOLDER CSV   (CSV \"-\" reads standard input; a missing or\n"
    "                                        empty FOLDER becomes a new series)\n"
    "       virn-series status [--json] MODELDIR\n"
    "                                       one line per series folder in MODELDIR\n"
    "       virn-series plot [--days N] [-o FILE] FOLDER\n"
    "                                       the last N days (7) as SVG, on standard\n"
    "                                       output unless -o names a file\n"
    "       virn-series explain FOLDER [TIME]\n"
    "                                       the best model's verdict on the row at TIME\n"
    "                                       (the last row without it) and its reasons\n"
    "       virn-series --help\n";

void require_series_folder(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("no series folder at " + folder);
}

frame::Frame read_data(const std::string& folder) {
  const std::string path = virn::file_names::data_path(folder);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("no data file at " + path);
  return virn::data_file::read(path);
}

std::string ds_text(const frame::Frame& table, std::size_t row) {
  return table.ds_is_valid(row) ? virn::Timestamp{table.ds()[row]}.to_text() : "(missing)";
}

int show(const std::string& folder) {
  require_series_folder(folder);
  const std::string config = virn::file_names::config_path(folder);
  std::error_code ec;
  const virn::Record settings =
      fs::is_regular_file(config, ec) ? virn::settings_codec::read_file(config) : virn::Record();
  const std::string data_path = virn::file_names::data_path(folder);
  const bool has_data = fs::is_regular_file(data_path, ec);
  const frame::Frame table = has_data ? virn::data_file::read(data_path) : frame::Frame();

  std::ostringstream out;
  out << "folder: " << folder << "\n";
  out << "settings:" << (settings.empty() ? " (none)" : "") << "\n";
  for (const auto& [name, value] : settings) {
    out << "  " << name << " = " << virn::settings_codec::encode_value(value) << "\n";
  }
  if (!has_data) {
    out << "data: (no data file)\n";
  } else {
    out << "data:\n";
    out << "  rows: " << table.rows() << "\n";
    if (table.rows() > 0) {
      out << "  first ds: " << ds_text(table, 0) << "\n";
      out << "  last ds: " << ds_text(table, table.rows() - 1) << "\n";
    }
    out << "  columns:";
    for (const auto& name : table.column_names()) out << " " << name;
    out << "\n";
  }
  // Files VIRN moved aside because they no longer decoded: kept for the
  // operator, never read again.
  std::vector<std::string> set_aside;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (virn::is_set_aside_file_name(name)) set_aside.push_back(name);
  }
  std::sort(set_aside.begin(), set_aside.end());
  if (!set_aside.empty()) {
    out << "set aside:\n";
    for (const std::string& name : set_aside) out << "  " << name << "\n";
  }
  std::cout << out.str();
  return 0;
}

int export_csv(const std::string& folder) {
  require_series_folder(folder);
  std::cout << virn::data_csv::to_csv(read_data(folder));
  return 0;
}

std::string read_text(const std::string& path) {
  std::ostringstream content;
  if (path == "-") {
    content << std::cin.rdbuf();
    return content.str();
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("no CSV file at " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  content << in.rdbuf();
  return content.str();
}

// Only a folder the store has not touched yet may become a new series: one
// holding anything but the lock file could be a series whose data file was
// lost, and writing a table there would hide that.
bool is_unused_folder(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename() != virn::file_names::k_lock) return false;
  }
  return !ec;
}

std::string column_list(const frame::Frame& table) {
  std::string names;
  for (const auto& name : table.column_names()) names += (names.empty() ? "" : ",") + name;
  return names;
}

int import_csv(const std::string& folder, const std::string& csv_path) {
  std::error_code ec;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
    throw std::runtime_error("no series folder at " + folder);
  }
  const frame::Frame rows =
      virn::data_csv::from_csv(read_text(csv_path), csv_path == "-" ? "standard input" : csv_path);

  const std::string data_path = virn::file_names::data_path(folder);
  if (!rows.has_column("y") && !fs::is_regular_file(data_path, ec)) {
    throw std::runtime_error("the CSV has the columns " + column_list(rows) + ", a new series needs y");
  }

  // Taking the lock creates a missing folder with its parents, as cp would.
  virn::SeriesLock lock(folder);
  if (!fs::is_regular_file(data_path, ec)) {
    if (!is_unused_folder(folder)) throw std::runtime_error("no data file at " + data_path);
    virn::data_file::write(data_path, rows);
    std::cerr << "imported " << rows.rows() << " rows into the new series " << folder << "\n";
    return 0;
  }

  virn::TavrixSeries series(folder);
  if (rows.column_names() != series.data().column_names()) {
    throw std::runtime_error("the CSV has the columns " + column_list(rows) + ", the series has " +
                             column_list(series.data()));
  }
  series.replace_data(rows);
  series.save_data();
  std::cerr << "imported " << rows.rows() << " rows into " << folder << "\n";
  return 0;
}

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

int run(const std::vector<std::string>& args) {
  if (asks_for_help(args) || (args.size() == 1 && args[0] == "help")) {
    std::cout << k_usage;
    return 0;
  }
  if (args.empty()) throw UsageError("no command given");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "show" && args.size() == 2) return show(args[1]);
  if (command == "export" && args.size() == 2) return export_csv(args[1]);
  if (command == "import" && args.size() == 3) return import_csv(args[1], args[2]);
  if (command == "status") return virn::series_tool::status(rest);
  if (command == "plot") return virn::series_tool::plot(rest);
  if (command == "explain") return virn::series_tool::explain(rest);
  if (command == "show" || command == "export" || command == "import") {
    throw UsageError("wrong number of arguments for " + command);
  }
  throw UsageError("unknown command \"" + command + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "virn-series: " << e.what() << "\n" << k_usage;
  } catch (const std::exception& e) {
    std::cerr << "virn-series: " << e.what() << "\n";
  }
  return 1;
}
