/*
 * Builds the JSON text by appending to one string, times first and then the three value columns,
 * each checked before it is written. A failed check throws, so no partial text reaches the caller.
 * A table without rows still yields all four members, as empty objects.
 */
#include "anomaly_detection/forecast_json.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "util/floor_div.hpp"
#include "util/number_text.hpp"

namespace virn {
namespace {

constexpr std::int64_t k_ns_per_ms = 1'000'000;

std::string number(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "null";
  double v = *value;
  // Beyond 1e15 a double has no digits left at the tenth decimal, and the
  // scaled product could overflow.
  if (std::fabs(v) < 1e15) {
    // For example, 0.12345678912 becomes 0.1234567891, while -0.00000000001 scales to -0.1 and
    // rounds to negative zero, which the next line turns into plain zero.
    v = std::round(v * 1e10) / 1e10;
    if (v == 0.0) v = 0.0;  // no "-0.0"
  }
  return format_double(v);
}

}  // namespace

std::string forecast_to_json(const ForecastTable& table) {
  std::string out = "{\"ds\":{";
  for (std::size_t i = 0; i < table.ds.size(); ++i) {
    if (i > 0) out += ',';
    // Floor division keeps times before 1970 in order: -1 ns gives -1 ms, where truncation would
    // give 0.
    out += fmt::format("\"{}\":{}", i, floor_div(table.ds[i].ns, k_ns_per_ms));
  }
  out += '}';
  for (const char* name : {"yhat", "yhat_lower", "yhat_upper"}) {
    const ForecastColumn* column = table.column(name);
    if (column == nullptr) throw std::invalid_argument(fmt::format("forecast table has no column \"{}\"", name));
    if (column->values.size() != table.ds.size()) {
      throw std::invalid_argument(fmt::format("forecast column \"{}\" has {} values for {} times", name,
                                              column->values.size(), table.ds.size()));
    }
    out += fmt::format(",\"{}\":{{", name);
    for (std::size_t i = 0; i < column->values.size(); ++i) {
      if (i > 0) out += ',';
      out += fmt::format("\"{}\":{}", i, number(column->values[i]));
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace virn
