#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "util/timestamp.hpp"

namespace virn {

// An exact decimal as the server sent it (DECIMAL columns), kept as its text
// so that no digit is lost; callers convert where they need a number.
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

// One column value in the client library's natural kinds; monostate is NULL.
using DbValue = std::variant<std::monostate, std::int64_t, double, Decimal, std::string, Timestamp>;

// One result row: column label (name or alias) to value. A later column with
// the same label replaces an earlier one.
using Row = std::map<std::string, DbValue>;

inline bool is_null(const DbValue& value) { return std::holds_alternative<std::monostate>(value); }

}  // namespace virn
