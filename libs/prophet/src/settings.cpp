/*
 * Builds a checked Settings object from named values of mixed type. Settings::from_params looks
 * each name up in a table of setters; a setter converts the value with one of the as_ helpers,
 * tests its range where one applies and stores it in one field. A failed check throws
 * std::invalid_argument with the setting's name, so a caller gets either a complete object or
 * none.
 */
#include "prophet/settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace prophet {
namespace {

// Being marked noreturn, it lets the helpers below end in a call to it without a return value.
[[noreturn]] void bad_value(const std::string& name, const std::string& why) {
  throw std::invalid_argument(fmt::format("prophet setting '{}': {}", name, why));
}

double as_double(const std::string& name, const ParamValue& value) {
  // The variant is matched by its exact type, so a bool is refused rather than read as 0 or 1.
  if (const auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) bad_value(name, "must be a finite number");
    return *d;
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  bad_value(name, "must be a number");
}

int as_int(const std::string& name, const ParamValue& value) {
  std::int64_t v = 0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    v = *i;
  } else if (const auto* d = std::get_if<double>(&value)) {
    // A double such as 3.0 passes and 3.5 does not. Infinity equals its own truncation, so it
    // needs the separate test.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) bad_value(name, "must be a whole number");
    v = static_cast<std::int64_t>(*d);
  } else {
    bad_value(name, "must be a whole number");
  }
  if (v < 0 || v > 1'000'000) bad_value(name, "must be a whole number from 0 to 1000000");
  return static_cast<int>(v);
}

std::string as_text(const std::string& name, const ParamValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  bad_value(name, "must be a text");
}

SeasonalityChoice as_seasonality(const std::string& name, const ParamValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) {
    return *b ? SeasonalityChoice{SeasonalityChoice::Kind::on, 0}
              : SeasonalityChoice{SeasonalityChoice::Kind::off, 0};
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    // The default choice stands for "auto", as in read_choice on the JSON side.
    if (*s == "auto") return {};
    bad_value(name, "must be \"auto\", true, false or a Fourier order");
  }
  // Orders share the limits of as_int, so a negative one is refused here, while 0 switches the
  // seasonality off.
  const int order = as_int(name, value);
  if (order == 0) return {SeasonalityChoice::Kind::off, 0};
  return {SeasonalityChoice::Kind::on, order};
}

double positive(const std::string& name, double v) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(v > 0.0)) bad_value(name, "must be greater than 0");
  return v;
}

double open_unit(const std::string& name, double v) {
  // Both ends are excluded. The derived interval width arrives without passing through as_double,
  // so the negated test is what stops a NaN there.
  if (!(v > 0.0 && v < 1.0)) bad_value(name, "must lie between 0 and 1");
  return v;
}

}  // namespace

Settings Settings::from_params(const ParamMap& params, std::optional<double> interval_width) {
  using Setter = std::function<void(Settings&, const std::string&, const ParamValue&)>;
  // Built once, on the first call, and shared afterwards; the setters capture nothing and work
  // only on their arguments. A new setting needs an entry here, or its name is refused as unknown.
  static const std::map<std::string, Setter> setters = {
      {"growth",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.growth = as_text(n, v);
         // The field is already written at this point, but the exception discards the whole local
         // object.
         if (s.growth != "linear") bad_value(n, "only \"linear\" growth is supported");
       }},
      {"n_changepoints",
       [](Settings& s, const std::string& n, const ParamValue& v) { s.n_changepoints = as_int(n, v); }},
      {"changepoint_range",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.changepoint_range = as_double(n, v);
         // Here 1 is allowed and 0 is not, unlike open_unit, which excludes both.
         if (!(s.changepoint_range > 0.0 && s.changepoint_range <= 1.0))
           bad_value(n, "must lie in (0, 1]");
       }},
      {"changepoint_prior_scale",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.changepoint_prior_scale = positive(n, as_double(n, v));
       }},
      {"seasonality_prior_scale",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.seasonality_prior_scale = positive(n, as_double(n, v));
       }},
      {"holidays_prior_scale",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.holidays_prior_scale = positive(n, as_double(n, v));
       }},
      {"yearly_seasonality",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.yearly_seasonality = as_seasonality(n, v);
       }},
      {"weekly_seasonality",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.weekly_seasonality = as_seasonality(n, v);
       }},
      {"daily_seasonality",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.daily_seasonality = as_seasonality(n, v);
       }},
      {"seasonality_mode",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.seasonality_mode = as_text(n, v);
         if (s.seasonality_mode != "additive") {
           bad_value(n, s.seasonality_mode == "multiplicative"
                            ? "only \"additive\" seasonality is supported"
                            : "must be \"additive\"");
         }
       }},
      {"interval_width",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.interval_width = open_unit(n, as_double(n, v));
       }},
      {"uncertainty_samples",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.uncertainty_samples = as_int(n, v);
       }},
      {"mcmc_samples",
       [](Settings& s, const std::string& n, const ParamValue& v) {
         s.mcmc_samples = as_int(n, v);
         // as_int has already refused negative and fractional values, so this rejects 1 and above.
         if (s.mcmc_samples != 0) bad_value(n, "only the MAP fit (0) is supported");
       }},
  };

  // Names absent from the map keep the defaults of this object.
  Settings settings;
  for (const auto& [name, value] : params) {
    const auto found = setters.find(name);
    if (found == setters.end()) {
      throw std::invalid_argument(fmt::format("unknown prophet setting '{}'", name));
    }
    // Giving both is an error even when the two values are equal, so neither silently wins.
    if (name == "interval_width" && interval_width) {
      throw std::invalid_argument(
          "prophet setting 'interval_width' clashes with the interval width derived from the "
          "sensitivity");
    }
    // Each setter touches only its own field, so the order of the map does not change the result,
    // only which of several bad values is reported.
    found->second(settings, name, value);
  }
  // Applies the same open range as the named setting, so 0.95 passes while 0 and 1 throw.
  if (interval_width) settings.interval_width = open_unit("interval_width", *interval_width);
  return settings;
}

}  // namespace prophet
