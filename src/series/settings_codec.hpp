#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "series/value.hpp"

// The text form of records (series settings, model info files): JSON that an
// operator can read with `cat`. JSON's own kinds carry none, bool, integer,
// text, list and map; the kinds JSON cannot tell apart are tagged objects:
//
//   double     1.5, 2.0, 1e+300 (always with "." or an exponent), or
//              {"$double": "nan" | "inf" | "-inf"}
//   timestamp  {"$timestamp": "2024-01-01 00:00:00.5"}
//
// A map whose only key begins with "$" is itself escaped as {"$map": {...}},
// so user data can never be taken for a tag. Keys keep their order.
namespace virn::settings_codec {

// A malformed record text or file; the message names the file (or label).
class RecordFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pretty-printed JSON with a final newline.
std::string encode(const Record& record);
// One value as JSON on one line.
std::string encode_value(const Value& value);
// `label` names the input in error messages (usually the file path).
Record decode(std::string_view text, const std::string& label);
Value decode_value(std::string_view text, const std::string& label);

// Reads and decodes a file; std::runtime_error naming the path when it cannot
// be read, RecordFormatError when it does not decode.
Record read_file(const std::string& path);
// Replaces the file atomically (temporary file in the same folder, then
// rename); std::runtime_error naming the path on failure.
void write_file(const std::string& path, const Record& record);

}  // namespace virn::settings_codec
