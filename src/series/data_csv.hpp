#pragma once

#include <string>
#include <string_view>

#include "frame/frame.hpp"

// The data table as CSV, for operators: a header row of column names, then
// one line per row in storage order. `ds` is "YYYY-MM-DD HH:MM:SS" with a
// fraction only when it is not zero; values are the shortest text that reads
// back as the same double ("nan", "inf", "-inf" included); a missing cell
// is an empty field. Fields holding a comma, a quote or a line break are
// quoted as RFC 4180 does.
namespace virn::data_csv {

std::string to_csv(const frame::Frame& table);

// Reads CSV text in the form `to_csv` writes (quoted fields, "\r\n" and a
// missing final line break accepted, blank lines skipped). The first column must be `ds`.
// Throws std::runtime_error naming `label` and the line for anything else:
// a bad time or number, a wrong field count, a repeated column name.
frame::Frame from_csv(std::string_view text, const std::string& label);

}  // namespace virn::data_csv
