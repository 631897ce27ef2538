// virn-series: look into and repair series folders without writing code.
//
//   virn-series show FOLDER          settings and a summary of the data
//   virn-series export FOLDER        the data table as CSV on standard output
//   virn-series import FOLDER CSV    replace the data table with the CSV's rows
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

constexpr const char* k_usage =
    "usage: virn-series show FOLDER\n"
    "       virn-series export FOLDER\n"
    "       virn-series import FOLDER CSV   (CSV \"-\" reads standard input)\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

int import_csv(const std::string& folder, const std::string& csv_path) {
  require_series_folder(folder);
  const frame::Frame rows =
      virn::data_csv::from_csv(read_text(csv_path), csv_path == "-" ? "standard input" : csv_path);

  // A folder without a data file is not a series: opening it would make one.
  const std::string data_path = virn::file_names::data_path(folder);
  std::error_code ec;
  if (!fs::is_regular_file(data_path, ec)) throw std::runtime_error("no data file at " + data_path);

  virn::SeriesLock lock(folder);
  virn::TavrixSeries series(folder);
  if (rows.column_names() != series._data.column_names()) {
    std::string want;
    for (const auto& name : series._data.column_names()) want += (want.empty() ? "" : ",") + name;
    std::string got;
    for (const auto& name : rows.column_names()) got += (got.empty() ? "" : ",") + name;
    throw std::runtime_error("the CSV has the columns " + got + ", the series has " + want);
  }
  series._data = rows;
  series._save_data();
  std::cerr << "imported " << rows.rows() << " rows into " << folder << "\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << k_usage;
    return 0;
  }
  if (args.empty()) throw UsageError("no command given");
  const std::string& command = args[0];
  if (command == "show" && args.size() == 2) return show(args[1]);
  if (command == "export" && args.size() == 2) return export_csv(args[1]);
  if (command == "import" && args.size() == 3) return import_csv(args[1], args[2]);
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
