/*
 * Converts records of typed values to JSON text and back, keeping the types that JSON has no form
 * for. Encoding walks the value tree and writes NaN, infinities and timestamps as one-key objects
 * whose key is a tag beginning with "$"; decoding parses the text and turns those objects back.
 * Maps that could be mistaken for a tag are wrapped on the way out and unwrapped on the way in, so
 * the two directions must change together. Text that cannot be decoded ends in a RecordFormatError
 * naming its source.
 */
#include "series/settings_codec.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "series/atomic_file.hpp"
#include "series/storage_error.hpp"

namespace virn::settings_codec {

namespace {

using Json = nlohmann::ordered_json;

// These spellings are part of the stored text: if one changed, records written with the old one
// would be refused as holding an unknown tag.
constexpr std::string_view k_tag_double = "$double";
constexpr std::string_view k_tag_timestamp = "$timestamp";
constexpr std::string_view k_tag_map = "$map";

Json to_json(const Value& value);

Json map_to_json(const Record& record) {
  Json object = Json::object();
  for (const auto& [key, item] : record) object[key] = to_json(item);
  // A one-key map whose key looks like a tag would read back as that tag.
  if (record.size() == 1 && record.begin()->first.starts_with('$')) {
    // The map {"$x": 1} is written as {"$map": {"$x": 1}}. Maps with more keys need no wrapping,
    // since from_json looks for a tag only in objects with exactly one key.
    Json escaped = Json::object();
    escaped[std::string(k_tag_map)] = std::move(object);
    return escaped;
  }
  return object;
}

Json tagged(std::string_view tag, std::string text) {
  Json object = Json::object();
  object[std::string(tag)] = std::move(text);
  return object;
}

Json to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::none: return Json(nullptr);
    case Value::Kind::boolean: return Json(value.as_bool());
    case Value::Kind::integer: return Json(value.as_int());
    case Value::Kind::real: {
      const double d = value.as_double();
      // JSON has no number for NaN or infinity, and the library would write null, which would read
      // back as none.
      if (std::isnan(d)) return tagged(k_tag_double, "nan");
      if (std::isinf(d)) return tagged(k_tag_double, d < 0 ? "-inf" : "inf");
      // The writer keeps ".0" on whole doubles, so they read back as doubles.
      return Json(d);
    }
    case Value::Kind::text: return Json(value.as_text());
    case Value::Kind::timestamp: return tagged(k_tag_timestamp, value.as_timestamp().to_text());
    case Value::Kind::list: {
      Json array = Json::array();
      for (const auto& item : value.as_list()) array.push_back(to_json(item));
      return array;
    }
    case Value::Kind::map: return map_to_json(value.as_map());
  }
  return Json(nullptr);
}

// Being noreturn, it lets the value-returning functions below end in a call to it without a return
// statement.
[[noreturn]] void malformed(const std::string& label, const std::string& what) {
  throw RecordFormatError("malformed record in " + label + ": " + what);
}

// Deeper nesting than any record needs is refused rather than recursed into.
constexpr int k_max_depth = 64;

Value from_json(const Json& json, const std::string& label, int depth);

Record map_from_json(const Json& json, const std::string& label, int depth) {
  Record record;
  for (const auto& [key, item] : json.items()) {
    if (record.contains(key)) malformed(label, "key \"" + key + "\" appears twice");
    record.set(key, from_json(item, label, depth + 1));
  }
  return record;
}

Value tag_from_json(const std::string& tag, const Json& content, const std::string& label, int depth) {
  if (tag == k_tag_map) {
    if (!content.is_object()) malformed(label, "\"$map\" must hold an object");
    // Reads the content as a plain map instead of passing it to from_json, which would take its
    // single "$" key for a tag again. The depth stays the same, so the wrapper does not use up a
    // nesting level.
    return map_from_json(content, label, depth);
  }
  if (tag == k_tag_double) {
    if (!content.is_string()) malformed(label, "\"$double\" must hold a text");
    const auto& text = content.get_ref<const std::string&>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    malformed(label, "\"$double\" holds \"" + text + "\", not nan, inf or -inf");
  }
  if (tag == k_tag_timestamp) {
    if (!content.is_string()) malformed(label, "\"$timestamp\" must hold a text");
    const auto& text = content.get_ref<const std::string&>();
    const auto ts = Timestamp::parse(text);
    if (!ts) malformed(label, "\"$timestamp\" holds \"" + text + "\", not a date-time");
    return *ts;
  }
  // A bare "$" key cannot come from to_json unless it is one of the tags, so another one is
  // refused instead of being read as a map.
  malformed(label, "unknown tag \"" + tag + "\"");
}

Value from_json(const Json& json, const std::string& label, int depth) {
  // The outermost value has depth 0 and each list or map adds one, so depth 64 is still accepted
  // and 65 is refused.
  if (depth > k_max_depth) malformed(label, "values nested deeper than " + std::to_string(k_max_depth) + " levels");
  switch (json.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return json.get<bool>();
    case Json::value_t::number_integer: return json.get<std::int64_t>();
    // The parser delivers non-negative integers as unsigned and negative ones as signed. Those
    // above the int64 maximum, such as 9223372036854775808, are refused because the cast would
    // change their value.
    case Json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        malformed(label, "integer " + std::to_string(u) + " is out of range");
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: return json.get<double>();
    case Json::value_t::string: return json.get<std::string>();
    case Json::value_t::array: {
      Value::List list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(from_json(item, label, depth + 1));
      return list;
    }
    case Json::value_t::object: {
      if (json.size() == 1 && json.begin().key().starts_with('$')) {
        return tag_from_json(json.begin().key(), json.begin().value(), label, depth);
      }
      return map_from_json(json, label, depth);
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  malformed(label, "unsupported value");
}

// Turns the library's parse errors into RecordFormatError, so callers need to handle one type for
// bad text.
Json parse(std::string_view text, const std::string& label) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    malformed(label, e.what());
  }
}

std::string dump(const Json& json, int indent) {
  try {
    // The library throws here when a text is not valid UTF-8.
    return json.dump(indent);
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("cannot encode a record: ") + e.what());
  }
}

}  // namespace

std::string encode(const Record& record) {
  Json object = Json::object();
  // The top level is written without the "$map" wrapper, even with a single "$" key. That is
  // unambiguous because decode reads the top level as a map and never looks for a tag there.
  for (const auto& [key, item] : record) object[key] = to_json(item);
  return dump(object, 2) + "\n";
}

// Indent -1 puts the value on a single line, without the final line break that encode adds.
std::string encode_value(const Value& value) { return dump(to_json(value), -1); }

Record decode(std::string_view text, const std::string& label) {
  const Json json = parse(text, label);
  if (!json.is_object()) malformed(label, "the top level is not an object");
  return map_from_json(json, label, 0);
}

Value decode_value(std::string_view text, const std::string& label) {
  return from_json(parse(text, label), label, 0);
}

Record read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StorageError("cannot read", path, errno);
  std::ostringstream content;
  content << in.rdbuf();
  // A failed stream read may leave errno at 0, so EIO stands in to give the error a cause. An
  // empty file passes this check and is refused by decode, as empty text is not JSON.
  if (in.bad()) throw StorageError("cannot read", path, errno != 0 ? errno : EIO);
  return decode(content.str(), path);
}

void write_file(const std::string& path, const Record& record) {
  // The record is encoded in full before the write begins, so one that cannot be encoded leaves
  // the existing file untouched.
  write_file_atomically(path, encode(record));
}

}  // namespace virn::settings_codec
