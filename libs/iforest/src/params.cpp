// Hyper-parameters and features: what a caller may ask of a fit, checked
// before any row is looked at.

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "internal.hpp"

namespace iforest {

// Turns a caller's map of named, loosely typed values into a checked Params, and answers questions
// about single features from the shared feature table. Params::from_map starts from the defaults
// and overwrites just the names given, using whole and number to accept integers and doubles alike
// and parse_features for the feature list. An unknown name or an unsuitable value ends in an Error
// that says what would be accepted, so a Params is returned only when the entire map passed.
const detail::FeatureInfo& detail::info(Feature feature) {
  for (const auto& entry : k_features) {
    if (entry.feature == feature) return entry;
  }
  throw Error("iforest: unknown feature code " + std::to_string(static_cast<int>(feature)));
}

namespace {

using detail::k_features;
using detail::k_max_inputs;
using detail::k_ns_per_day;
using detail::k_ns_per_week;

std::vector<Feature> parse_features(std::string_view text) {
  std::vector<Feature> out;
  std::size_t pos = 0;
  // The <= lets an empty last name through to the lookup: "y," has length 2, the second pass
  // starts at 2, finds no name and throws. Empty text fails the same way. Without a trailing
  // comma, pos ends at size + 1 and the loop stops.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view name = text.substr(pos, comma - pos);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    bool found = false;
    for (const auto& entry : k_features) {
      if (entry.name == name) {
        // Order is kept as the caller wrote it, and a repeated name is an error instead of being
        // dropped.
        if (std::find(out.begin(), out.end(), entry.feature) != out.end()) {
          throw Error("iforest: hyper-parameter 'features' names '" + std::string(name) + "' twice");
        }
        out.push_back(entry.feature);
        found = true;
      }
    }
    if (!found) {
      std::string accepted;
      for (const auto& entry : k_features) accepted += (accepted.empty() ? "" : ", ") + std::string(entry.name);
      throw Error("iforest: hyper-parameter 'features' has the unknown feature '" + std::string(name) +
                  "'; accepted: " + accepted);
    }
    pos = comma + 1;
  }
  return out;
}

// --- hyper-parameter values -------------------------------------------------

std::string kind_of(const ParamValue& value) {
  // The cases are positions in ParamValue, so reordering its alternatives would change these words
  // without a compile error.
  switch (value.index()) {
    case 0: return "a bool";
    case 1: return "an integer";
    case 2: return "a number";
    default: return "a text";
  }
}

// Never returns, which is why callers may dereference their optional or pointer right after the
// check.
[[noreturn]] void bad_value(const std::string& name, const ParamValue& value, const std::string& wanted) {
  std::string shown;
  if (const auto* b = std::get_if<bool>(&value)) shown = *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&value)) shown = std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    // A stream prints 0.25 as "0.25", where to_string would give "0.250000".
    std::ostringstream out;
    out << *d;
    shown = out.str();
  }
  if (const auto* s = std::get_if<std::string>(&value)) shown = "'" + *s + "'";
  throw Error("iforest: hyper-parameter '" + name + "' must be " + wanted + ", got " + kind_of(value) + " " +
              shown);
}

// A whole number given as an integer or as a number without fraction.
std::optional<std::int64_t> whole(const ParamValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    // Below 9e15 a double still holds every whole number exactly (the limit is 2^53, about
    // 9.007e15), and the cast stays in range. 256.0 gives 256; 2.5, NaN and infinity give nothing.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9e15) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// A bool is not taken as 0 or 1, here or in whole, because get_if matches the held type exactly.
std::optional<double> number(const ParamValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

}  // namespace

std::string_view feature_name(Feature feature) { return detail::info(feature).name; }

// Two full periods of the cycle a feature describes, in nanoseconds: two days for the daily ones,
// two weeks for the weekly ones, and 0 for y, which has no cycle.
std::int64_t history_needed(Feature feature) {
  switch (feature) {
    case Feature::time_of_day:
    case Feature::hour:
    case Feature::day_residual: return 2 * k_ns_per_day;
    case Feature::day_of_week:
    case Feature::week_residual: return 2 * k_ns_per_week;
    case Feature::y: break;
  }
  return 0;
}

std::vector<Feature> Params::default_features() { return {Feature::y, Feature::time_of_day}; }

// Built once and shared by reference. The list appears in the error for unknown names, so a name
// added to from_map belongs here too.
const std::vector<std::string>& Params::accepted_names() {
  static const std::vector<std::string> names{"n_estimators", "max_samples", "max_features", "bootstrap",
                                              "random_state", "features",    "contamination"};
  return names;
}

Params Params::from_map(const std::map<std::string, ParamValue>& values) { return from_map(values, Params{}); }

Params Params::from_map(const std::map<std::string, ParamValue>& values, const Params& defaults) {
  Params p = defaults;
  // A map iterates in name order, so with several bad entries the alphabetically first one is
  // reported.
  for (const auto& [name, value] : values) {
    if (name == "n_estimators") {
      auto n = whole(value);
      if (!n || *n < 1 || *n > 100000) bad_value(name, value, "an integer from 1 to 100000");
      p.n_estimators = static_cast<int>(*n);
    } else if (name == "max_samples") {
      if (const auto* s = std::get_if<std::string>(&value)) {
        if (*s != "auto") bad_value(name, value, "\"auto\", a row count or a fraction in (0, 1]");
        // The two fields are always set together: both zero means "auto", otherwise one of them is
        // positive.
        p.max_samples = 0;
        p.max_samples_fraction = 0.0;
      } else if (auto d = std::get_if<double>(&value); d && *d > 0.0 && *d <= 1.0) {
        p.max_samples = 0;
        p.max_samples_fraction = *d;
      } else if (auto n = whole(value); n && *n >= 1) {
        p.max_samples = *n;
        p.max_samples_fraction = 0.0;
      } else {
        bad_value(name, value, "\"auto\", a row count or a fraction in (0, 1]");
      }
    } else if (name == "max_features") {
      auto d = number(value);
      // Up to 1 any fraction passes; above 1 it must be whole, so 3 and 3.0 pass and 2.5 does not.
      // Integer 1 and 1.0 are stored as the same value.
      if (!d || !(*d > 0.0) || (*d > 1.0 && !whole(value)) || *d > k_max_inputs) {
        bad_value(name, value, "a fraction in (0, 1] or an input count");
      }
      p.max_features = *d;
    } else if (name == "bootstrap") {
      const auto* b = std::get_if<bool>(&value);
      if (!b) bad_value(name, value, "true or false");
      p.bootstrap = *b;
    } else if (name == "random_state") {
      auto n = whole(value);
      if (!n || *n < 0) bad_value(name, value, "a non-negative integer");
      p.random_state = static_cast<std::uint64_t>(*n);
    } else if (name == "features") {
      const auto* s = std::get_if<std::string>(&value);
      if (!s) bad_value(name, value, "a text of comma-separated feature names");
      p.features = parse_features(*s);
    } else if (name == "contamination") {
      if (const auto* s = std::get_if<std::string>(&value)) {
        if (*s != "auto") bad_value(name, value, "\"auto\" or a fraction in [0, 1]");
        // An empty optional stands for "auto", which also clears a fraction that came in with the
        // defaults.
        p.contamination.reset();
      } else {
        auto d = number(value);
        // The range test is negated as a whole so that NaN, which fails both comparisons, is
        // refused.
        if (!d || !(*d >= 0.0 && *d <= 1.0)) bad_value(name, value, "\"auto\" or a fraction in [0, 1]");
        p.contamination = *d;
      }
    } else {
      std::string accepted;
      for (const auto& n : accepted_names()) accepted += (accepted.empty() ? "" : ", ") + n;
      throw Error("iforest: unknown hyper-parameter '" + name + "'; accepted: " + accepted);
    }
  }
  return p;
}

}  // namespace iforest
