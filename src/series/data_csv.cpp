/*
 * Converts a frame to CSV text and back. Writing is one pass over the rows in which only the
 * column names go through quoting. Reading takes two stages: the text is first cut into records of
 * raw fields, then the header is checked and the records fill one vector of times and one vector
 * per value column. Validity flags travel beside the numbers, so a missing cell stays distinct
 * from a NaN. Bad input ends in a std::runtime_error that carries the label, and no partly filled
 * frame is returned.
 */
#include "series/data_csv.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/number_text.hpp"
#include "util/timestamp.hpp"

namespace virn::data_csv {

namespace {

// A quote inside a field is doubled, so a"b becomes "a""b"; a field without comma, quote or line
// break is copied as it is.
void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Splits CSV text into records of fields, each with the line it began on.
struct CsvRecord {
  std::size_t line = 0;
  std::vector<std::string> fields;
};

// Walks the text once with index i. Each turn of the inner loop reads one field, quoted or not,
// and then looks at the character that stopped it to decide whether the record goes on.
std::vector<CsvRecord> split(std::string_view text, const std::string& label) {
  std::vector<CsvRecord> records;
  std::size_t line = 1;
  std::size_t i = 0;
  // Text that ends in a line break gives no extra empty record, because the loop stops here. Text
  // that ends in a comma still gets its last empty field from the inner loop: "a," yields "a" and
  // "".
  while (i < text.size()) {
    CsvRecord record;
    record.line = line;
    std::string field;
    bool end_of_record = false;
    while (!end_of_record) {
      field.clear();
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= text.size()) {
            throw std::runtime_error(label + ": line " + std::to_string(record.line) + ": unterminated quoted field");
          }
          const char c = text[i++];
          if (c == '"') {
            // Two quotes in a row stand for one quote character; a single one closes the field.
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            break;
          }
          // Line breaks inside quotes belong to the field but still count, so that later records
          // report their true line.
          if (c == '\n') ++line;
          field += c;
        }
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          throw std::runtime_error(label + ": line " + std::to_string(line) + ": text after a closing quote");
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') {
            throw std::runtime_error(label + ": line " + std::to_string(line) + ": quote inside an unquoted field");
          }
          field += text[i++];
        }
      }
      record.fields.push_back(field);
      if (i >= text.size()) {
        end_of_record = true;
      } else if (text[i] == ',') {
        ++i;
      } else {
        // "\r\n" is consumed as one break and counted once; a lone "\r" or "\n" ends the record
        // too.
        if (text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') ++i;
        ++line;
        end_of_record = true;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<double> parse_value(const std::string& field, const std::string& where) {
  // An empty field means a missing cell, whereas "nan" is parsed below as a present value.
  if (field.empty()) return std::nullopt;
  double value = 0.0;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    throw std::runtime_error(where + ": \"" + field + "\" is out of the range of a double");
  }
  // The whole field must be consumed: "1.5x" stops before the x and is refused, and so is " 1.5",
  // since from_chars skips no leading space.
  if (ec != std::errc() || ptr != last) throw std::runtime_error(where + ": \"" + field + "\" is not a number");
  return value;
}

}  // namespace

std::string to_csv(const frame::Frame& table) {
  std::string out;
  const auto names = table.column_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, names[i]);
  }
  out += '\n';
  for (std::size_t row = 0; row < table.rows(); ++row) {
    // A missing time writes nothing, so such a row begins with the comma of its first value.
    if (table.ds_is_valid(row)) out += Timestamp{table.ds()[row]}.to_text();
    for (const auto& column : table.columns()) {
      out += ',';
      if (column.is_valid(row)) out += format_double(column.values[row]);
    }
    out += '\n';
  }
  return out;
}

frame::Frame from_csv(std::string_view text, const std::string& label) {
  const auto records = split(text, label);
  if (records.empty()) throw std::runtime_error(label + ": no header line");
  const auto& header = records.front().fields;
  // front() is valid here because split puts at least one field, possibly empty, into each record.
  if (header.front() != frame::Frame::k_ds) {
    throw std::runtime_error(label + ": line 1: the first column must be \"ds\", not \"" + header.front() + "\"");
  }
  // Value columns are stored without ds, so header field i belongs to columns[i - 1] throughout.
  std::vector<frame::Column> columns(header.size() - 1);
  for (std::size_t i = 1; i < header.size(); ++i) {
    if (header[i].empty()) throw std::runtime_error(label + ": line 1: column " + std::to_string(i + 1) + " has no name");
    // Starting at 0 includes ds in the comparison, so a header such as "ds,y,ds" is refused as
    // well.
    for (std::size_t j = 0; j < i; ++j) {
      if (header[j] == header[i]) throw std::runtime_error(label + ": line 1: column \"" + header[i] + "\" appears twice");
    }
    columns[i - 1].name = header[i];
  }
  std::vector<std::int64_t> ds;
  std::vector<std::uint8_t> ds_valid;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& record = records[r];
    // With ds as the only column, an empty line is what to_csv writes for a row without a time, so
    // there it is kept as a row.
    if (record.fields.size() == 1 && record.fields.front().empty() && header.size() > 1) continue;  // blank line
    const std::string where = label + ": line " + std::to_string(record.line);
    if (record.fields.size() != header.size()) {
      throw std::runtime_error(where + ": " + std::to_string(record.fields.size()) + " fields, the header has " +
                               std::to_string(header.size()));
    }
    const std::string& ds_text = record.fields.front();
    if (ds_text.empty()) {
      // The 0 is only a filler that keeps ds and ds_valid equally long; the flag marks it as
      // missing. Value cells below are treated the same way.
      ds.push_back(0);
      ds_valid.push_back(0);
    } else {
      const auto ts = Timestamp::parse(ds_text);
      if (!ts) throw std::runtime_error(where + ": \"" + ds_text + "\" is not a date-time");
      ds.push_back(ts->ns);
      ds_valid.push_back(1);
    }
    for (std::size_t i = 1; i < header.size(); ++i) {
      const auto value = parse_value(record.fields[i], where);
      columns[i - 1].values.push_back(value.value_or(0.0));
      columns[i - 1].valid.push_back(value ? 1 : 0);
    }
  }
  frame::Frame out;
  out.assign(std::move(ds), std::move(ds_valid), std::move(columns));
  return out;
}

}  // namespace virn::data_csv
