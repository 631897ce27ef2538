#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/timestamp.hpp"

namespace virn {

class Value;

// Thrown when a value is read as a kind it does not hold.
class ValueKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A map from text to values that keeps its keys in insertion order: the
// series settings and the model info records. Setting an existing key
// replaces its value in place.
class Record {
 public:
  using Entry = std::pair<std::string, Value>;

  Record() = default;
  Record(std::initializer_list<Entry> entries);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // A copy of the value, none when absent.
  Value get(std::string_view key) const;
  void set(std::string key, Value value);
  // False when the key was absent.
  bool erase(std::string_view key);

  // Key order counts.
  bool operator==(const Record& other) const;

 private:
  std::vector<Entry> entries_;
};

// One setting or record value: none, bool, integer, double, text, timestamp,
// list of values or ordered map of text to values. Integers and doubles are
// distinct kinds and stay so through the settings file.
class Value {
 public:
  using List = std::vector<Value>;
  enum class Kind { none, boolean, integer, real, text, timestamp, list, map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Timestamp t) : data_(t) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Record m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_none() const { return kind() == Kind::none; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_double() const { return kind() == Kind::real; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_text() const { return kind() == Kind::text; }
  bool is_timestamp() const { return kind() == Kind::timestamp; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_map() const { return kind() == Kind::map; }

  // Each throws ValueKindError naming both kinds when the value holds
  // another kind; `as_number` takes an integer or a double.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;
  double as_number() const;
  const std::string& as_text() const;
  Timestamp as_timestamp() const;
  const List& as_list() const;
  const Record& as_map() const;

  // Integers and doubles never compare equal to each other; doubles compare
  // by value, except that NaN equals NaN (so a record survives a round trip
  // with equality).
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp, List, Record> data_;
};

// The name of a kind, for messages: "none", "bool", "int", "double", "text",
// "timestamp", "list", "map".
std::string_view kind_name(Value::Kind kind);

// Whether a setting counts as set: present and not none, false, zero, an
// empty text, or an empty list or map. NaN is not zero and counts as set.
bool is_set(const Value& value);

}  // namespace virn
