// Test driver for the Feather interoperability check: writes files with our
// writer from JSON column descriptions, and compares what an independent Arrow
// implementation (or our own reader) read back with those descriptions.
//
//   feather_interop_tool write DESC.json OUT.feather [--uncompressed] [--frames-only]
//   feather_interop_tool check-report DESC.json REPORT.json CODEC   (CODEC: LZ4_FRAME or none)
//   feather_interop_tool check-read DESC.json FILE.feather
//   feather_interop_tool generate ROWS OUT.json
//
// Exit status 0 when everything matches, 1 with one line per mismatch.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feather/feather.hpp"
#include "util/timestamp.hpp"

namespace {

using nlohmann::json;

// One column of a description, with an empty optional for null. Timestamps and integers share
// ints, float64 uses doubles, and the other vector stays empty, so size() depends on type being
// set first.
struct Expected {
  std::string name;
  feather::ColumnType type = feather::ColumnType::float64;
  std::vector<std::optional<std::int64_t>> ints;
  std::vector<std::optional<double>> doubles;
  std::size_t size() const { return type == feather::ColumnType::float64 ? doubles.size() : ints.size(); }
};

// Throws instead of exiting, so main can print the message and choose the exit status. Being
// noreturn, it lets load_json and the parsers end without a return value.
[[noreturn]] void die(const std::string& message) {
  throw std::runtime_error(message);
}

json load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    die(path + ": " + e.what());
  }
}

// Accepts null, a JSON integer or decimal text. Text matters for large values, because JSON tools
// that hold numbers as doubles lose exactness beyond 2^53. A number such as 5.0 is no JSON integer
// and is refused.
std::optional<std::int64_t> parse_int(const json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    std::size_t used = 0;
    try {
      const long long value = std::stoll(text, &used);
      // stoll stops at the first character that doesn't fit: "12x" gives 12 with used = 2 of 3 and
      // falls through to die. Text that is no number or too large throws, is caught and ends there
      // too.
      if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
  }
  die(what + ": not an integer: " + v.dump());
}

std::optional<std::int64_t> parse_time(const json& v, const std::string& what) {
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // The search starts at 1 so that a leading minus isn't taken for a date: "-86400" goes on to
    // parse_int, while "1969-12-01" is parsed as a timestamp.
    if (text.find('-', 1) != std::string::npos) {
      const auto stamp = virn::Timestamp::parse(text);
      if (!stamp) die(what + ": not a timestamp: " + text);
      return stamp->ns;
    }
  }
  return parse_int(v, what);
}

std::optional<double> parse_double(const json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  // JSON has no literals for NaN and the infinities, so they arrive as strings.
  if (v == "NaN") return std::nan("");
  if (v == "Infinity") return INFINITY;
  if (v == "-Infinity") return -INFINITY;
  die(what + ": not a float64: " + v.dump());
}

std::vector<Expected> load_description(const std::string& path) {
  const json doc = load_json(path);
  std::vector<Expected> columns;
  for (const json& c : doc.at("columns")) {
    Expected column;
    column.name = c.at("name").get<std::string>();
    const std::string type = c.at("type").get<std::string>();
    const std::string what = path + " column " + column.name;
    if (type == "timestamp[ns]") {
      column.type = feather::ColumnType::timestamp_ns;
      for (const json& v : c.at("values")) column.ints.push_back(parse_time(v, what));
    } else if (type == "int64") {
      column.type = feather::ColumnType::int64;
      for (const json& v : c.at("values")) column.ints.push_back(parse_int(v, what));
    } else if (type == "float64") {
      for (const json& v : c.at("values")) column.doubles.push_back(parse_double(v, what));
    } else {
      die(what + ": unknown type " + type);
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

feather::Table to_table(const std::vector<Expected>& columns) {
  feather::Table table;
  for (const Expected& e : columns) {
    feather::Column column;
    column.name = e.name;
    column.type = e.type;
    bool any_missing = false;
    for (std::size_t row = 0; row < e.size(); ++row) {
      bool present = false;
      if (e.type == feather::ColumnType::float64) {
        present = e.doubles[row].has_value();
        // A missing cell still needs a number in the vector to keep rows aligned. A reader that
        // ignored validity would show this -1 instead of null, and the comparison would report it.
        column.doubles.push_back(e.doubles[row].value_or(-1.0));
      } else {
        present = e.ints[row].has_value();
        column.ints.push_back(e.ints[row].value_or(-1));
      }
      column.valid.push_back(present ? 1 : 0);
      any_missing = any_missing || !present;
    }
    // An empty valid means that all cells are present, the same rule check_read applies.
    if (!any_missing) column.valid.clear();
    table.columns.push_back(std::move(column));
  }
  return table;
}

// Plain == would call two NaN cells different. NaN payloads and the sign of zero don't count.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::string text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string text(const std::optional<double>& v) {
  if (!v) return "null";
  std::ostringstream out;
  // 17 significant digits tell any two doubles apart; with the default 6, a mismatch could print
  // two equal numbers.
  out.precision(17);
  out << *v;
  return out.str();
}

// The report uses a bare "timestamp", unlike "timestamp[ns]" in a description; check_report
// compares unit and zone separately.
const char* report_type(feather::ColumnType type) {
  switch (type) {
    case feather::ColumnType::timestamp_ns: return "timestamp";
    case feather::ColumnType::float64: return "float64";
    case feather::ColumnType::int64: return "int64";
  }
  return "?";
}

// Gathers differences as text instead of stopping at the first, so one run shows several together.
// A key that at() can't find is another matter: it throws, and the run ends with status 2.
int check_report(const std::string& desc_path, const std::string& report_path, const std::string& codec) {
  const std::vector<Expected> expected = load_description(desc_path);
  const json report = load_json(report_path);
  std::vector<std::string> problems;
  if (report.value("ok", false) != true) problems.push_back("the checker rejected the file: " + report["errors"].dump());
  const json& schema = report.at("schema");
  if (schema.size() != expected.size()) problems.push_back("schema has " + std::to_string(schema.size()) + " columns");
  for (std::size_t i = 0; i < expected.size() && i < schema.size(); ++i) {
    const json& field = schema[i];
    if (field.at("name") != expected[i].name) problems.push_back("column " + std::to_string(i) + " is named " + field.at("name").dump());
    if (field.at("type") != report_type(expected[i].type)) problems.push_back(expected[i].name + " has type " + field.at("type").dump());
    // unit and timezone are looked up for timestamps only, since && stops before at() for other
    // types.
    if (expected[i].type == feather::ColumnType::timestamp_ns &&
        (field.at("unit") != "ns" || !field.at("timezone").is_null())) {
      problems.push_back(expected[i].name + " has unit " + field.at("unit").dump() + " and zone " + field.at("timezone").dump());
    }
  }
  // The report gives null as the compression of an uncompressed file.
  const json wanted_codec = codec == "none" ? json(nullptr) : json(codec);
  if (report.at("compression") != wanted_codec) problems.push_back("compression is " + report.at("compression").dump());
  const std::size_t rows = expected.empty() ? 0 : expected.front().size();
  if (report.at("num_rows") != rows) problems.push_back("num_rows is " + report.at("num_rows").dump());
  const json& got_rows = report.at("rows");
  if (got_rows.size() != rows) problems.push_back("report lists " + std::to_string(got_rows.size()) + " rows");
  // The limit of 20 problems is tested once per row, so the row in progress is finished and the
  // list may run longer.
  for (std::size_t row = 0; row < rows && row < got_rows.size() && problems.size() < 20; ++row) {
    for (const Expected& e : expected) {
      const std::string where = "row " + std::to_string(row) + " column " + e.name;
      if (e.type == feather::ColumnType::float64) {
        const auto got = parse_double(got_rows[row].at(e.name), where);
        const auto& want = e.doubles[row];
        // Whether a value is present is compared first; once both sides agree, got alone tells
        // that want can be read.
        if (got.has_value() != want.has_value() || (got && !same_double(*got, *want))) {
          problems.push_back(where + ": wrote " + text(want) + ", checker read " + text(got));
        }
      } else {
        // Timestamps are read from a key that holds the integer count: column ds from "ds_ns".
        const std::string key = e.type == feather::ColumnType::timestamp_ns ? e.name + "_ns" : e.name;
        const auto got = parse_int(got_rows[row].at(key), where);
        if (got != e.ints[row]) problems.push_back(where + ": wrote " + text(e.ints[row]) + ", checker read " + text(got));
      }
    }
  }
  for (const std::string& p : problems) std::cerr << report_path << ": " << p << "\n";
  return problems.empty() ? 0 : 1;
}

int check_read(const std::string& desc_path, const std::string& file) {
  const std::vector<Expected> expected = load_description(desc_path);
  const feather::Table table = feather::read_file(file);
  std::vector<std::string> problems;
  if (table.columns.size() != expected.size()) problems.push_back("read " + std::to_string(table.columns.size()) + " columns");
  for (std::size_t i = 0; i < expected.size() && i < table.columns.size(); ++i) {
    const Expected& e = expected[i];
    const feather::Column& c = table.columns[i];
    // A column of another type or length is reported and skipped. The row loop would otherwise
    // index a vector that is empty or too short.
    if (c.name != e.name || c.type != e.type) {
      problems.push_back("column " + std::to_string(i) + " is " + c.name + " of type " + report_type(c.type));
      continue;
    }
    if (c.size() != e.size()) {
      problems.push_back(e.name + " has " + std::to_string(c.size()) + " rows, wanted " + std::to_string(e.size()));
      continue;
    }
    for (std::size_t row = 0; row < e.size() && problems.size() < 20; ++row) {
      const bool present = c.valid.empty() || c.valid[row] != 0;
      const std::string where = "row " + std::to_string(row) + " column " + e.name;
      if (e.type == feather::ColumnType::float64) {
        const std::optional<double> got = present ? std::optional<double>(c.doubles[row]) : std::nullopt;
        if (got.has_value() != e.doubles[row].has_value() || (got && !same_double(*got, *e.doubles[row]))) {
          problems.push_back(where + ": expected " + text(e.doubles[row]) + ", read " + text(got));
        }
      } else {
        const std::optional<std::int64_t> got = present ? std::optional<std::int64_t>(c.ints[row]) : std::nullopt;
        if (got != e.ints[row]) problems.push_back(where + ": expected " + text(e.ints[row]) + ", read " + text(got));
      }
    }
  }
  for (const std::string& p : problems) std::cerr << file << ": " << p << "\n";
  return problems.empty() ? 0 : 1;
}

// A series like the store keeps: a sample every 300 s with a noisy daily
// pattern, and floor/cap columns with a few missing values.
int generate(std::size_t rows, const std::string& out_path) {
  std::mt19937_64 random(42);
  std::normal_distribution<double> noise(0.0, 3.0);
  json ds = json::array(), y = json::array(), floor = json::array(), cap = json::array();
  // Starting before the epoch makes the first stamps negative. After 31 days of 288 rows, row 8928
  // falls on exactly 0.
  const std::int64_t start = virn::Timestamp::from_civil(1969, 12, 1).ns;
  for (std::size_t row = 0; row < rows; ++row) {
    // Every seventh row is 123 ns late, so a reader or writer that rounds to microseconds gets
    // caught.
    const std::int64_t t = start + static_cast<std::int64_t>(row) * 300'000'000'000 + (row % 7 == 0 ? 123 : 0);
    // Written as text to stay exact: from about 104 days after the epoch, nanosecond counts exceed
    // 2^53.
    ds.push_back(std::to_string(t));
    // 288 rows make one day; the sine swings y between 30 and 70 before the noise is added.
    y.push_back(50.0 + 20.0 * std::sin(static_cast<double>(row) * 2.0 * std::numbers::pi / 288.0) + noise(random));
    // Cycles through -2 to 2 with a null at rows 3, 1003 and so on. The real -1 equals the filler
    // that to_table puts under a null, so only validity tells them apart.
    floor.push_back(row % 1000 == 3 ? json(nullptr) : json(static_cast<std::int64_t>(row % 5) - 2));
    cap.push_back(row % 777 == 5 ? json(nullptr) : json(100.5));
  }
  const json doc = {{"columns",
                     {{{"name", "ds"}, {"type", "timestamp[ns]"}, {"values", ds}},
                      {{"name", "y"}, {"type", "float64"}, {"values", y}},
                      {{"name", "floor"}, {"type", "int64"}, {"values", floor}},
                      {{"name", "cap"}, {"type", "float64"}, {"values", cap}}}}};
  std::ofstream out(out_path);
  out << doc.dump();
  if (!out) die("cannot write " + out_path);
  return 0;
}

// A command with the wrong number of arguments matches no branch and ends in the usage message;
// only write accepts further arguments, as options.
int run(const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "write") {
    feather::WriteOptions options;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--uncompressed") {
        options.compression = feather::Compression::none;
      } else if (args[i] == "--frames-only") {
        options.raw_when_incompressible = false;
      } else {
        die("unknown option " + args[i]);
      }
    }
    feather::write_file(args[2], to_table(load_description(args[1])), options);
    return 0;
  }
  if (args.size() == 4 && args[0] == "check-report") return check_report(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "check-read") return check_read(args[1], args[2]);
  if (args.size() == 3 && args[0] == "generate") return generate(std::stoul(args[1]), args[2]);
  die("usage: feather_interop_tool write|check-report|check-read|generate ...");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "feather_interop_tool: " << e.what() << "\n";
    // Status 2 means the check couldn't be carried out, for instance on a bad command line or an
    // unreadable file, as opposed to 1 for a mismatch.
    return 2;
  }
}
