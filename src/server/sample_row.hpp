#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/row.hpp"
#include "util/timestamp.hpp"

namespace virn {

// Conversions of the values a queued state row carries. Each throws
// std::invalid_argument naming the column and quoting the value when it does
// not convert, so one bad row costs one error line and nothing else.

// `datos` as a double: a number is taken unchanged; a text is trimmed and
// must then be a decimal number (sign, fraction, exponent) or one of inf,
// infinity and nan in any letter case, with an optional sign.
double sample_value(const DbValue& datos);

// An integer column (id, interval): integers as they are; an exact decimal
// or a text only when it holds a whole number.
std::int64_t integer_column(const DbValue& value, std::string_view column);

// A date-time column: a timestamp as it is, a text in "YYYY-MM-DD HH:MM:SS"
// form.
Timestamp timestamp_column(const DbValue& value, std::string_view column);

// A text column; NULL is an error, numbers are not texts.
std::string text_column(const DbValue& value, std::string_view column);

// The value of `label` in the row, or throws naming the missing column.
const DbValue& column(const Row& row, std::string_view label);

}  // namespace virn
