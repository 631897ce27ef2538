/*
 * Implements an insertion-ordered map and the tagged value it stores. Lookups are linear scans
 * over one vector of pairs, and writes go through the same scan, which keeps keys unique. Typed
 * reads check the held kind first and throw on a mismatch, with the kind names in the message.
 * Equality recurses through nested lists and maps.
 */
#include "series/value.hpp"

#include <cmath>

namespace virn {

// Goes through set, so a repeated key keeps its first position and takes its last value: {a:1,
// b:2, a:3} becomes {a:3, b:2}.
Record::Record(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

// The pointer aims into the vector, so a later set that appends, or an erase, can leave it
// dangling.
const Value* Record::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Record::find(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value Record::get(std::string_view key) const {
  const Value* value = find(key);
  return value != nullptr ? *value : Value();
}

void Record::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Record::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries shift down and keep their order. The erase invalidates the iterator, so the
      // loop must end here; keys are unique, so no second match is missed.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Record::operator==(const Record& other) const { return entries_ == other.entries_; }

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::none: return "none";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::real: return "double";
    case Value::Kind::text: return "text";
    case Value::Kind::timestamp: return "timestamp";
    case Value::Kind::list: return "list";
    case Value::Kind::map: return "map";
  }
  return "unknown";
}

namespace {

[[noreturn]] void wrong_kind(Value::Kind wanted, Value::Kind held) {
  throw ValueKindError("expected a value of kind " + std::string(kind_name(wanted)) + ", got " +
                       std::string(kind_name(held)));
}

}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(Kind::boolean, kind());
  return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(Kind::integer, kind());
  return std::get<std::int64_t>(data_);
}

double Value::as_double() const {
  if (!is_double()) wrong_kind(Kind::real, kind());
  return std::get<double>(data_);
}

double Value::as_number() const {
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_double()) {
    throw ValueKindError("expected a number, got " + std::string(kind_name(kind())));
  }
  return std::get<double>(data_);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind(Kind::text, kind());
  return std::get<std::string>(data_);
}

Timestamp Value::as_timestamp() const {
  if (!is_timestamp()) wrong_kind(Kind::timestamp, kind());
  return std::get<Timestamp>(data_);
}

const Value::List& Value::as_list() const {
  if (!is_list()) wrong_kind(Kind::list, kind());
  return std::get<List>(data_);
}

const Record& Value::as_map() const {
  if (!is_map()) wrong_kind(Kind::map, kind());
  return std::get<Record>(data_);
}

bool Value::operator==(const Value& other) const {
  if (is_double() && other.is_double()) {
    const double a = std::get<double>(data_);
    const double b = std::get<double>(other.data_);
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  // The variant compares the held kind first, so integer 1 differs from double 1.0. Lists and maps
  // compare their elements with this same operator, so a NaN nested inside them also equals NaN.
  return data_ == other.data_;
}

bool is_set(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::none: return false;
    case Value::Kind::boolean: return value.as_bool();
    case Value::Kind::integer: return value.as_int() != 0;
    case Value::Kind::real: return value.as_double() != 0.0;
    // Only length counts: the texts "0" and "false" are set.
    case Value::Kind::text: return !value.as_text().empty();
    case Value::Kind::timestamp: return true;
    case Value::Kind::list: return !value.as_list().empty();
    case Value::Kind::map: return !value.as_map().empty();
  }
  return false;
}

}  // namespace virn
