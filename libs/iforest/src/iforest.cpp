/*
 * Turns a timestamped value and optional extra columns into normalised float inputs, grows
 * isolation trees over random subsamples of them and scores a row by how short its average path
 * through the trees is. Fitting runs in a fixed order: the history span decides which features
 * stay, then come the range of y, profiles, means and scales, then the trees, and last the
 * threshold taken from the training scores. Scoring repeats the same input construction, so inputs
 * keep one order across the normaliser, the tree splits and the stored model. Labelling adds a
 * check of y against the widened training range before it trusts the forest. The storage part
 * writes these fields in one sequence and checks them on reading, because scoring indexes
 * profiles, inputs and leaves without bounds checks.
 */
#include "iforest/iforest.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <zlib.h>

namespace iforest {

namespace {

constexpr std::int64_t k_ns_per_hour = 3'600'000'000'000LL;
constexpr std::int64_t k_ns_per_day = 24 * k_ns_per_hour;
constexpr std::int64_t k_ns_per_week = 7 * k_ns_per_day;
constexpr double k_two_pi = 6.283185307179586476925286766559;
constexpr double k_euler_gamma = 0.5772156649015328606065120900824;
// Attributes whose range inside a node is at most this are not cut.
constexpr double k_min_range = 1e-7;
// With 256 rows a tree gets height 8, so 255 inner nodes and 256 leaves.
constexpr std::size_t k_auto_samples = 256;
// Deep enough for any subsample a caller can reasonably ask for, small
// enough that a corrupt height cannot ask for a huge allocation.
constexpr int k_max_height = 24;
// Trees store an input number in one byte, and this cap keeps each number within it.
constexpr int k_max_inputs = 255;
// Least width of the training range of y when judging how far outside it a
// value lies: a constant series has width 0, and its own value, give or take
// rounding in whatever computed the metric, must stay normal.
constexpr double k_relative_width_floor = 1e-9;
constexpr double k_absolute_width_floor = 1e-12;

// The width matters because time_of_day yields two inputs; fit and deserialize sum the widths to
// learn how many values _raw_inputs will write.
struct FeatureInfo {
  Feature feature;
  std::string_view name;
  int width;  // inputs it contributes
};

// Keep the rows in the order of the numeric feature codes: deserialize uses a stored code directly
// as an index here to find the width.
constexpr std::array<FeatureInfo, 6> k_features{{
    {Feature::y, "y", 1},
    {Feature::time_of_day, "time_of_day", 2},
    {Feature::hour, "hour", 1},
    {Feature::day_of_week, "day_of_week", 1},
    {Feature::day_residual, "day_residual", 1},
    {Feature::week_residual, "week_residual", 1},
}};

const FeatureInfo& info(Feature feature) {
  for (const auto& entry : k_features) {
    if (entry.feature == feature) return entry;
  }
  throw Error("iforest: unknown feature code " + std::to_string(static_cast<int>(feature)));
}

// Integer division truncates towards zero, which would fold times before 1970 onto the wrong day.
// For ds = -1 the quotient by a day is 0 with a remainder, so it is lowered to -1 and ns_of_day
// gives the last nanosecond of the previous day, hour 23.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t ns_of_day(std::int64_t ds) { return ds - floor_div(ds, k_ns_per_day) * k_ns_per_day; }
int hour_of_day(std::int64_t ds) { return static_cast<int>(ns_of_day(ds) / k_ns_per_hour); }
// 1970-01-01 was a Thursday; Monday is 0.
int day_of_week(std::int64_t ds) {
  std::int64_t day = floor_div(ds, k_ns_per_day);
  // The second modulo keeps the result in 0 to 6 before 1970: day -4 gives -1 % 7 = -1, then 6, a
  // Sunday. Day 0 gives 3.
  return static_cast<int>(((day + 3) % 7 + 7) % 7);
}
// Runs from 0 (Monday, hour 0) to 6 * 24 + 23 = 167, matching the 168 slots of the week profile.
int hour_of_week(std::int64_t ds) { return day_of_week(ds) * 24 + hour_of_day(ds); }

// Average path length of an unsuccessful search in a binary search tree of
// n items, with the harmonic number approximated by ln + Euler's constant,
// as the published forest does.
double average_path(std::size_t n) {
  // Must come before n - 1 is formed, which would wrap for 0 and give log(0) for 1. A single row
  // is fully isolated, so it adds nothing to the depth.
  if (n <= 1) return 0.0;
  if (n == 2) return 1.0;
  double m = static_cast<double>(n - 1);
  // For n = 256 this is 2 * (ln 255 + 0.577) - 2 * 255 / 256, about 10.24.
  return 2.0 * (std::log(m) + k_euler_gamma) - 2.0 * m / static_cast<double>(n);
}

// Smallest h with 2^h >= psi, so a balanced tree could give each sampled row its own leaf: 256
// gives 8, 257 gives 9 and 1 gives 0.
int height_for(std::size_t psi) {
  int h = 0;
  while ((std::size_t{1} << h) < psi) ++h;
  return h;
}

// Converting a double beyond the float range is undefined, so the value is clamped first; infinity
// becomes the largest float. NaN would pass through the clamp, which is why callers drop rows with
// non-finite values beforehand.
float to_input(double z) {
  constexpr double lim = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(z, -lim, lim));
}

// Uniform double in [0, 1) from 53 random bits, the same on every platform.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
// Uniform integer in [0, n) without modulo bias.
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t n) {
  // The limit is a multiple of n, so each remainder has the same number of draws below it. For n =
  // 10 the highest six 64-bit values are drawn again. n must not be 0.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t r = rng();
    if (r < limit) return r % n;
  }
}

// Splits on commas, trims spaces only and keeps the order given, which becomes the order of the
// model's inputs. An unknown or repeated name throws.
std::vector<Feature> parse_features(std::string_view text) {
  std::vector<Feature> out;
  std::size_t pos = 0;
  // The test is <= so that an empty piece at the end is looked at too: for "y," pos becomes 2,
  // equal to the size, and the empty name is rejected as unknown. An empty text fails the same
  // way.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view name = text.substr(pos, comma - pos);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    bool found = false;
    for (const auto& entry : k_features) {
      if (entry.name == name) {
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
    // At the last name comma equals the text size, so pos moves past it and the loop ends.
    pos = comma + 1;
  }
  return out;
}

// --- hyper-parameter values -------------------------------------------------

std::string kind_of(const ParamValue& value) {
  // The case numbers follow the order of alternatives in ParamValue, so a change to that order
  // must be made here as well.
  switch (value.index()) {
    case 0: return "a bool";
    case 1: return "an integer";
    case 2: return "a number";
    default: return "a text";
  }
}

// Not returning is part of the contract: from_map dereferences its optionals and pointers straight
// after a check that ends in this call.
[[noreturn]] void bad_value(const std::string& name, const ParamValue& value, const std::string& wanted) {
  std::string shown;
  if (const auto* b = std::get_if<bool>(&value)) shown = *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&value)) shown = std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    // A stream prints 0.5 as 0.5, where std::to_string would give 0.500000.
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
    // Below 9e15 a double still holds each integer exactly and the cast cannot overflow. So 100.0
    // is taken as 100, while 2.5, NaN and infinity yield nothing.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9e15) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// A bool or a text yields nothing, so true is not taken as 1.
std::optional<double> number(const ParamValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

// --- binary encoding --------------------------------------------------------

constexpr char k_magic[8] = {'V', 'I', 'R', 'N', 'I', 'F', 'O', 'R'};
// Version 1 files lack the training range of y; they still load and judge
// by the forest alone, and such a model writes version 1 again.
constexpr std::uint32_t k_version_without_range = 1;
constexpr std::uint32_t k_version = 2;
// The header is 20 bytes: magic, version and the 64-bit payload size. The payload follows, then
// its 4-byte checksum.
constexpr std::size_t k_header_size = sizeof(k_magic) + 4 + 8;

// CRC-32 (IEEE, as in zip and PNG). zlib's is several times faster than a
// byte table, and a model file is checked on every load.
std::uint32_t crc32(std::string_view bytes) {
  // Called with Z_NULL, zlib returns the starting value of the checksum.
  uLong c = ::crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // zlib takes the length as uInt, which can be narrower than size_t, so long inputs go in
    // pieces of at most 1 GiB.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1U << 30));
    c = ::crc32(c, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

// Writes integers lowest byte first by shifting, so the bytes do not depend on the host's order,
// and floats as their bit patterns, so they come back exactly. Texts and double vectors carry a
// 32-bit count in front, which Reader expects.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_ += s;
  }
  void f64s(const std::vector<double>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (double d : v) f64(d);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Walks forward through a byte view and checks the remaining length before taking anything; a
// shortfall throws with the model's label and the name of the field. It holds a view and a
// reference, so both the bytes and the label must outlive it.
class Reader {
 public:
  Reader(std::string_view bytes, const std::string& label) : in_(bytes), label_(label) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw Error("iforest model '" + label_ + "': " + what);
  }
  void need(std::size_t n, const char* what) const {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could overflow
    // for a huge n.
    if (in_.size() - pos_ < n) fail(std::string("truncated while reading ") + what);
  }
  std::uint8_t u8(const char* what) {
    need(1, what);
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  float f32(const char* what) {
    std::uint32_t bits = u32(what);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  double f64(const char* what) {
    std::uint64_t bits = u64(what);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string text(const char* what) {
    std::uint32_t n = u32(what);
    // Checked before the string is built, so a corrupt length fails here and does not trigger a
    // large allocation.
    need(n, what);
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::vector<double> f64s(const char* what) {
    std::uint32_t n = u32(what);
    // The count is widened before the multiplication so that it does not wrap at 32 bits, and it
    // is checked before the vector is allocated.
    need(std::size_t{n} * 8, what);
    std::vector<double> v(n);
    for (auto& d : v) d = f64(what);
    return v;
  }
  // Fills `out` from the next bytes; bulk copies where the host order is
  // already the file's.
  void u8s(std::vector<std::uint8_t>& out, const char* what) {
    // The caller sizes the vector beforehand; its size says how many bytes to take.
    need(out.size(), what);
    if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
    pos_ += out.size();
  }
  void f32s(std::vector<float>& out, const char* what) {
    need(out.size() * 4, what);
    // On a little-endian host the floats lie in memory as they do in the file, so one copy is
    // enough. Other hosts assemble each value through f32.
    if constexpr (std::endian::native == std::endian::little) {
      if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size() * 4);
      pos_ += out.size() * 4;
    } else {
      for (auto& v : out) v = f32(what);
    }
  }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  const std::string& label_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view feature_name(Feature feature) { return info(feature).name; }

// Time features need two full cycles: 48 hours for those tied to the day, 14 days for those tied
// to the week. y needs no history.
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

namespace {

// The requested features the history supports. A time feature fitted on
// part of its cycle makes every row at an unseen time look isolated, so it
// is left out; the value then judges in its place (a residual without a
// profile is the value anyway).
std::vector<Feature> supported_features(const std::vector<Feature>& wanted, std::uint64_t span) {
  std::vector<Feature> out;
  // Keeps y from being added twice, either because it was requested or because several features
  // were dropped. With time_of_day and hour requested over one day of data, the result is y alone.
  bool has_y = std::find(wanted.begin(), wanted.end(), Feature::y) != wanted.end();
  for (Feature f : wanted) {
    // The span is last time minus first, not a row count: 48 hourly rows span 47 hours and miss
    // the 48-hour limit, 49 rows meet it.
    if (span >= static_cast<std::uint64_t>(history_needed(f))) {
      out.push_back(f);
    } else if (!has_y) {
      out.push_back(Feature::y);
      has_y = true;
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> Pipeline::y_range() const {
  // Models read from version 1 data have no range, and serialize uses the same flag to choose the
  // version it writes.
  if (!_has_y_range) return std::nullopt;
  return std::pair{_y_min, _y_max};
}

// A forest isolates a value beyond the training range no faster than the
// most extreme training value, so such a value can score as normal. Beyond
// one range width outside, it is judged without the forest.
void Pipeline::_set_y_range(double y_min, double y_max) {
  _has_y_range = true;
  _y_min = y_min;
  _y_max = y_max;
  const double magnitude = std::max(std::fabs(y_min), std::fabs(y_max));
  // A range of 10 to 20 has width 10, so values from 0 to 30 go on to the forest. A constant 100
  // has width 0 and takes the relative floor, 1e-7; a constant 0 takes the absolute one, 1e-12.
  const double width = std::max({y_max - y_min, k_relative_width_floor * magnitude, k_absolute_width_floor});
  _y_low = y_min - width;
  _y_high = y_max + width;
}

std::vector<Feature> Params::default_features() { return {Feature::y, Feature::time_of_day}; }

// These names feed the error message, while from_map compares the names itself. A new
// hyper-parameter needs both an entry here and a branch there.
const std::vector<std::string>& Params::accepted_names() {
  static const std::vector<std::string> names{"n_estimators", "max_samples", "max_features", "bootstrap",
                                              "random_state", "features",    "contamination"};
  return names;
}

Params Params::from_map(const std::map<std::string, ParamValue>& values) { return from_map(values, Params{}); }

// Starts from a copy of the defaults and overwrites just the parameters named in the map. An
// unknown name throws, so a misspelling cannot go unnoticed.
Params Params::from_map(const std::map<std::string, ParamValue>& values, const Params& defaults) {
  Params p = defaults;
  for (const auto& [name, value] : values) {
    if (name == "n_estimators") {
      auto n = whole(value);
      if (!n || *n < 1 || *n > 100000) bad_value(name, value, "an integer from 1 to 100000");
      p.n_estimators = static_cast<int>(*n);
    } else if (name == "max_samples") {
      if (const auto* s = std::get_if<std::string>(&value)) {
        if (*s != "auto") bad_value(name, value, "\"auto\", a row count or a fraction in (0, 1]");
        // Zero in both fields means "auto". Each branch sets both, so that a setting inherited
        // from the defaults cannot linger beside the new one.
        p.max_samples = 0;
        p.max_samples_fraction = 0.0;
      } else if (auto d = std::get_if<double>(&value); d && *d > 0.0 && *d <= 1.0) {
        // The type decides for the value one: the double 1.0 lands here and means all rows, the
        // integer 1 falls through and means a single row. A double such as 256.0 is above 1 and is
        // taken as a count below.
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
      // Writing !(*d > 0.0) also rejects NaN. Above 1 the value must be whole, so 3 passes and 2.5
      // does not. Exactly 1 means all inputs, because fit reads just values above 1 as counts.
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
        p.contamination.reset();
      } else {
        auto d = number(value);
        // The range test is negated so that NaN, for which both comparisons are false, is refused
        // too.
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

// --- inputs -----------------------------------------------------------------

void Pipeline::_raw_inputs(std::int64_t ds, double y, const double* extra, double* out) const {
  // Values go out in the order of _features, then the extra columns. The same position k indexes
  // _mean and _scale and is the input number stored in the trees, so the order must be the same at
  // fit and at scoring. `out` needs input_count() places and `extra` one value per extra name.
  std::size_t k = 0;
  for (Feature f : _features) {
    switch (f) {
      case Feature::y: out[k++] = y; break;
      case Feature::time_of_day: {
        // Two coordinates on a circle keep 23:59 next to 00:00, which a plain hour would place at
        // opposite ends. 06:00 gives an angle of a quarter turn, so sine 1 and cosine 0.
        double angle = k_two_pi * static_cast<double>(ns_of_day(ds)) / static_cast<double>(k_ns_per_day);
        out[k++] = std::sin(angle);
        out[k++] = std::cos(angle);
        break;
      }
      case Feature::hour: out[k++] = hour_of_day(ds); break;
      case Feature::day_of_week: out[k++] = day_of_week(ds); break;
      // Measures y against the mean of its hour in training, so a value usual at noon can stand
      // out at night. The profile must hold 24 entries, which fit and deserialize see to.
      case Feature::day_residual: out[k++] = y - _day_profile[static_cast<std::size_t>(hour_of_day(ds))]; break;
      case Feature::week_residual: out[k++] = y - _week_profile[static_cast<std::size_t>(hour_of_week(ds))]; break;
    }
  }
  for (std::size_t e = 0; e < _extra_names.size(); ++e) out[k++] = extra[e];
}

void Pipeline::_inputs(std::int64_t ds, double y, const double* extra, float* out) const {
  std::vector<double> raw(input_count());
  _raw_inputs(ds, y, extra, raw.data());
  // Must stay the same formula as in fit, or a row would descend the trees differently from its
  // training copy. The scale is never 0: fit replaces such a value by 1 and deserialize refuses
  // it.
  for (std::size_t k = 0; k < raw.size(); ++k) out[k] = to_input((raw[k] - _mean[k]) / _scale[k]);
}

namespace {

// Rows descend in groups of this many so that their independent, branch-free
// descents overlap in the pipeline instead of waiting on one load chain.
constexpr std::size_t k_lanes = 16;

// Adds each row's path length through `tree` to its sum. Every row's sum is
// built in tree order whatever its group, so the batch and single-row forms
// give bit-identical scores. `x` is row-major with `stride` inputs per row;
// a stride known at compile time (`Fixed` > 0) lets the address arithmetic
// fold into the loads.
template <std::size_t Fixed>
void add_paths_impl(const Pipeline::Tree& tree, int height, const float* x, std::size_t dynamic_stride,
                    std::size_t rows, double* sums) {
  const std::size_t stride = Fixed > 0 ? Fixed : dynamic_stride;
  const std::uint8_t* input = tree.input.data();
  const float* split = tree.split.data();
  const float* leaf = tree.leaf_path.data() - tree.input.size();
  std::size_t r = 0;
  for (; r + k_lanes <= rows; r += k_lanes) {
    const float* base = x + r * stride;
    std::array<std::size_t, k_lanes> node{};
    for (int level = 0; level < height; ++level) {
      for (std::size_t g = 0; g < k_lanes; ++g) {
        const std::size_t nd = node[g];
        // The children of node nd are 2 * nd + 1 and 2 * nd + 2, and the comparison adds the 0 or
        // 1 that picks between them. A value equal to the split goes left, as in TreeBuilder's
        // partition. Padding nodes have an infinite split, so they always send a row left.
        node[g] = 2 * nd + 1 + static_cast<std::size_t>(base[g * stride + input[nd]] > split[nd]);
      }
    }
    // After `height` steps the indices lie on the bottom level: for height 8 they run from 255 to
    // 510, and 255 stands for the first entry of leaf_path.
    for (std::size_t g = 0; g < k_lanes; ++g) sums[r + g] += static_cast<double>(leaf[node[g]]);
  }
  // Takes the fewer than 16 rows left over, or the one row of a single-row call, with the same
  // comparisons.
  for (; r < rows; ++r) {
    const float* row = x + r * stride;
    std::size_t nd = 0;
    for (int level = 0; level < height; ++level) {
      nd = 2 * nd + 1 + static_cast<std::size_t>(row[input[nd]] > split[nd]);
    }
    sums[r] += static_cast<double>(leaf[nd]);
  }
}

void add_paths(const Pipeline::Tree& tree, int height, const float* x, std::size_t stride, std::size_t rows,
               double* sums) {
  // The default features, y and time_of_day, give a stride of 3. Wider rows use the version that
  // reads the stride at run time.
  switch (stride) {
    case 1: return add_paths_impl<1>(tree, height, x, stride, rows, sums);
    case 2: return add_paths_impl<2>(tree, height, x, stride, rows, sums);
    case 3: return add_paths_impl<3>(tree, height, x, stride, rows, sums);
    case 4: return add_paths_impl<4>(tree, height, x, stride, rows, sums);
    default: return add_paths_impl<0>(tree, height, x, stride, rows, sums);
  }
}

double score_from_sum(double sum, std::size_t trees, std::size_t psi) {
  double c = average_path(psi);
  // A subsample of one row gives trees that are a single leaf, so no path says anything; 0.5 is
  // returned and the division by 0 avoided.
  if (c == 0.0) return 0.5;
  // The mean path is compared with the one expected for psi rows. For psi = 256, a mean of 10.24
  // gives 0.5, half of that gives 2^-0.5, about 0.71, and a path near 0 approaches 1.
  return std::exp2(-(sum / static_cast<double>(trees)) / c);
}

// Sends a block of 512 rows through all trees before taking the next, so the sums fit in a small
// fixed array that is cleared for each block.
void score_rows(const std::vector<Pipeline::Tree>& trees, int height, std::size_t psi, const float* x,
                std::size_t stride, std::size_t rows, double* out) {
  constexpr std::size_t block = 512;
  std::array<double, block> sums{};
  for (std::size_t start = 0; start < rows; start += block) {
    const std::size_t n = std::min(block, rows - start);
    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    for (const auto& tree : trees) add_paths(tree, height, x + start * stride, stride, n, sums.data());
    for (std::size_t r = 0; r < n; ++r) out[start + r] = score_from_sum(sums[r], trees.size(), psi);
  }
}

// Scores `rows` row-major rows of `stride` inputs into `out`. Large tables
// (a long history at fit time) are split across the cores; each row's score
// does not depend on the split.
void score_matrix(const std::vector<Pipeline::Tree>& trees, int height, std::size_t psi, const float* x,
                  std::size_t stride, std::size_t rows, double* out) {
  constexpr std::size_t min_rows_per_thread = 32'768;
  // hardware_concurrency may return 0 when the count is unknown.
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  // Rounding down means fewer than 65,536 rows stay on the calling thread; from there on a second
  // worker joins, up to four.
  const std::size_t workers = std::min<std::size_t>({cores, 4, rows / min_rows_per_thread});
  if (workers <= 1) return score_rows(trees, height, psi, x, stride, rows, out);
  // Rounded up, so the last chunk is the short one. 100,000 rows on 3 workers give chunks of
  // 33,334, 33,334 and 33,332.
  const std::size_t chunk = (rows + workers - 1) / workers;
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = w * chunk;
    const std::size_t n = std::min(chunk, rows - begin);
    // Each thread writes its own stretch of `out` and just reads the trees, so no lock is needed.
    // The trees are passed by reference and must stay alive until the joins below.
    threads.emplace_back(score_rows, std::cref(trees), height, psi, x + begin * stride, stride, n, out + begin);
  }
  // The calling thread does the first chunk itself, so one thread fewer is started.
  score_rows(trees, height, psi, x, stride, chunk, out);
  for (auto& t : threads) t.join();
}

}  // namespace

double Pipeline::_score_inputs(const float* inputs) const {
  double sum = 0.0;
  for (const auto& tree : _trees) add_paths(tree, _height, inputs, input_count(), 1, &sum);
  return score_from_sum(sum, _trees.size(), _psi);
}

double Pipeline::score(std::int64_t ds, double y) const {
  if (!std::isfinite(y)) return 1.0;
  std::vector<float> in(input_count());
  // No extra columns are given here, so each takes its training mean, which normalises to about 0.
  _inputs(ds, y, _extra_fill.data(), in.data());
  return _score_inputs(in.data());
}

bool Pipeline::predict(std::int64_t ds, double y) const {
  if (!std::isfinite(y)) return true;
  // Tested before the forest, so a far-off value is flagged whatever its score.
  if (y < _y_low || y > _y_high) return true;
  return score(ds, y) > _threshold;
}

std::vector<double> Pipeline::score(const Table& table) const {
  const std::size_t n = table.ds.size();
  if (table.y.size() != n) throw Error("iforest: columns ds and y differ in length");
  // Maps the model's extra columns to the table's by name, so column order in the table is free.
  // Columns unknown to the model are skipped; a model column the table lacks stays null and uses
  // its training mean.
  std::vector<const std::vector<double>*> extra(_extra_names.size(), nullptr);
  for (const auto& [name, column] : table.extra) {
    auto it = std::find(_extra_names.begin(), _extra_names.end(), name);
    if (it == _extra_names.end()) continue;
    if (column.size() != n) throw Error("iforest: column " + name + " differs in length from ds");
    extra[static_cast<std::size_t>(it - _extra_names.begin())] = &column;
  }
  const std::size_t ni = input_count();
  std::vector<float> x(n * ni);
  // Rows skipped below as non-finite keep this score of 1.
  std::vector<double> out(n, 1.0);
  std::vector<float> row(input_count());
  std::vector<double> extra_row(_extra_names.size());
  std::vector<std::size_t> valid;
  valid.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    bool finite = std::isfinite(table.y[r]);
    for (std::size_t e = 0; e < extra.size(); ++e) {
      extra_row[e] = extra[e] ? (*extra[e])[r] : _extra_fill[e];
      finite = finite && std::isfinite(extra_row[e]);
    }
    if (!finite) continue;
    _inputs(table.ds[r], table.y[r], extra_row.data(), row.data());
    // Finite rows are packed without gaps at the front of x, and valid[k] remembers which table
    // row the k-th came from, so the scores can be put back in place afterwards.
    std::copy(row.begin(), row.end(), x.begin() + static_cast<std::ptrdiff_t>(valid.size() * ni));
    valid.push_back(r);
  }
  std::vector<double> scores(valid.size());
  score_matrix(_trees, _height, _psi, x.data(), ni, valid.size(), scores.data());
  for (std::size_t k = 0; k < valid.size(); ++k) out[valid[k]] = scores[k];
  return out;
}

std::vector<int> Pipeline::predict(const Table& table) const {
  // Throws when ds and y differ in length, so y can be indexed by r in the loop.
  std::vector<double> s = score(table);
  std::vector<int> out(s.size());
  for (std::size_t r = 0; r < s.size(); ++r) {
    // Non-finite rows carry the score 1, which no threshold of a fitted
    // model reaches from above; label them explicitly all the same.
    const double y = table.y[r];
    const bool finite = std::isfinite(y);
    out[r] = (!finite || y < _y_low || y > _y_high || s[r] > _threshold) ? 1 : 0;
  }
  return out;
}

// --- fitting ----------------------------------------------------------------

namespace {

// Grows one tree into arrays laid out as a complete binary tree. `rows` is reordered in place so
// that each node owns the slice [begin, end), and the reference members point at fit's buffers,
// which must outlive the builder.
struct TreeBuilder {
  const float* x;  // row-major, `stride` inputs per row
  std::size_t stride;
  const std::vector<std::uint8_t>& allowed;  // inputs this tree may cut on
  int height;
  std::mt19937_64& rng;
  Pipeline::Tree& tree;
  std::vector<std::uint32_t>& rows;
  // Scratch space shared by all nodes of the recursion. lo and hi are indexed by input number, so
  // they need `stride` entries. Nothing may be read from these after the first recursive call,
  // which overwrites them.
  std::vector<std::uint8_t> varying;
  std::vector<float> lo;
  std::vector<float> hi;

  void leaf(std::size_t node, int depth, std::size_t count) {
    // Rows still together get the depth they would be expected to need to separate: two rows at
    // depth 8 count as 8 + 1 = 9.
    const float path = static_cast<float>(depth + average_path(count));
    // Stretch the leaf down to the bottom level: every row goes left.
    std::size_t first = node;
    std::size_t last = node;
    for (int d = depth; d < height; ++d) {
      for (std::size_t i = first; i <= last; ++i) {
        tree.input[i] = 0;
        tree.split[i] = std::numeric_limits<float>::infinity();
      }
      // In a tree of height 3, a leaf at node 1 covers nodes 3 to 4 and then 7 to 10. With 7 inner
      // nodes those are leaf entries 0 to 3.
      first = 2 * first + 1;
      last = 2 * last + 2;
    }
    const std::size_t internal = tree.input.size();
    for (std::size_t i = first; i <= last; ++i) tree.leaf_path[i - internal] = path;
  }

  void build(std::size_t node, int depth, std::size_t begin, std::size_t end) {
    const std::size_t count = end - begin;
    // The height limit also bounds the recursion, and at the bottom level there are no inner nodes
    // left to write.
    if (depth >= height || count <= 1) return leaf(node, depth, count);
    varying.clear();
    for (std::uint8_t f : allowed) {
      const float* col = x + f;
      float mn = col[rows[begin] * stride];
      float mx = mn;
      for (std::size_t i = begin + 1; i < end; ++i) {
        float v = col[rows[i] * stride];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
      }
      // Subtracted as doubles, since the difference of two clamped floats can exceed the float
      // range.
      if (static_cast<double>(mx) - static_cast<double>(mn) > k_min_range) {
        varying.push_back(f);
        lo[f] = mn;
        hi[f] = mx;
      }
    }
    // All rows agree on the permitted inputs, for example as bootstrap copies, so no cut can
    // separate them.
    if (varying.empty()) return leaf(node, depth, count);
    // Draws among the inputs that vary in this node, so no draw is spent on a constant one.
    const std::uint8_t f = varying[uniform_below(rng, varying.size())];
    const double mn = lo[f];
    const double mx = hi[f];
    float split = static_cast<float>(mn + uniform01(rng) * (mx - mn));
    // Rounding to float can lift the split to the maximum, and then no row would go right. One
    // step below it the largest value still goes right, and the split is never under the minimum,
    // so both children receive rows.
    if (split >= hi[f]) split = std::nextafter(hi[f], -std::numeric_limits<float>::infinity());
    tree.input[node] = f;
    tree.split[node] = split;
    const float* col = x + f;
    auto mid = std::partition(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                              rows.begin() + static_cast<std::ptrdiff_t>(end),
                              [&](std::uint32_t r) { return col[r * stride] <= split; });
    const std::size_t m = static_cast<std::size_t>(mid - rows.begin());
    // Left before right fixes the sequence of random draws; swapping the calls would give another
    // forest for the same random_state.
    build(2 * node + 1, depth + 1, begin, m);
    build(2 * node + 2, depth + 1, m, end);
  }
};

// Linear interpolation between the order statistics around q * (n - 1).
double quantile(std::vector<double> values, double q) {
  // Values 1, 2, 3, 4 with q = 0.5 give pos 1.5, so the result lies halfway between the second and
  // third: 2.5. `values` must not be empty, and it is a copy because nth_element reorders it.
  const double pos = q * static_cast<double>(values.size() - 1);
  auto k = static_cast<std::size_t>(std::floor(pos));
  // Covers q = 1 and a single value, where there is no next element to interpolate towards.
  if (k >= values.size() - 1) return *std::max_element(values.begin(), values.end());
  auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), kth, values.end());
  const double lo = *kth;
  // nth_element leaves nothing smaller behind kth, so the least of the tail is the next order
  // statistic.
  const double hi = *std::min_element(kth + 1, values.end());
  return lo + (pos - static_cast<double>(k)) * (hi - lo);
}

}  // namespace

void Pipeline::_fit_threshold(std::vector<double> training_scores) {
  if (_contamination < 0.0) {
    // 0.5 is the score of a row whose mean path equals the expected one for the subsample size.
    _threshold = 0.5;
    return;
  }
  // A contamination of 0.1 over 101 distinct scores picks position 90 and leaves 10 rows above it.
  // With 0 the threshold is the highest training score, which no training row exceeds, since
  // predict compares strictly.
  _threshold = quantile(std::move(training_scores), 1.0 - _contamination);
}

Pipeline Pipeline::fit(const Table& table, const Params& params) {
  const std::size_t n_all = table.ds.size();
  if (table.y.size() != n_all) throw Error("iforest: columns ds and y differ in length");
  // Row numbers are held as 32-bit integers in keep, pool and rows.
  if (n_all > std::numeric_limits<std::uint32_t>::max()) throw Error("iforest: too many training rows");
  for (const auto& [name, column] : table.extra) {
    if (column.size() != n_all) throw Error("iforest: column " + name + " differs in length from ds");
  }
  if (params.n_estimators < 1) throw Error("iforest: n_estimators must be at least 1");
  if (params.contamination && !(*params.contamination >= 0.0 && *params.contamination <= 1.0)) {
    std::ostringstream out;
    out << "iforest: contamination " << *params.contamination << " is outside [0, 1]";
    throw Error(out.str());
  }
  if (params.features.empty() && table.extra.empty()) throw Error("iforest: no input feature selected");

  Pipeline p;
  // A negative stored fraction stands for "auto" in the model.
  p._contamination = params.contamination.value_or(-1.0);
  // The names keep the order of table.extra, and raw_row below relies on that by reading column e
  // for name e.
  for (const auto& [name, column] : table.extra) p._extra_names.push_back(name);

  // Rows with a non-finite value say nothing about the normal range.
  std::vector<std::uint32_t> keep;
  keep.reserve(n_all);
  for (std::size_t r = 0; r < n_all; ++r) {
    bool finite = std::isfinite(table.y[r]);
    for (const auto& [name, column] : table.extra) finite = finite && std::isfinite(column[r]);
    if (finite) keep.push_back(static_cast<std::uint32_t>(r));
  }
  const std::size_t n = keep.size();
  // From here on keep[0] exists and the divisions by n are valid.
  if (n == 0) throw Error("iforest: no training row with finite values");

  std::int64_t ds_min = table.ds[keep[0]];
  std::int64_t ds_max = ds_min;
  double y_min = table.y[keep[0]];
  double y_max = y_min;
  for (std::size_t r : keep) {
    ds_min = std::min(ds_min, table.ds[r]);
    ds_max = std::max(ds_max, table.ds[r]);
    y_min = std::min(y_min, table.y[r]);
    y_max = std::max(y_max, table.y[r]);
  }
  // Unsigned: the difference of two int64 values always fits.
  const std::uint64_t span = static_cast<std::uint64_t>(ds_max) - static_cast<std::uint64_t>(ds_min);
  // Must precede the profiles and the input count, both of which depend on the features that
  // survive.
  p._features = supported_features(params.features, span);
  p._set_y_range(y_min, y_max);

  auto uses = [&](Feature f) { return std::find(p._features.begin(), p._features.end(), f) != p._features.end(); };
  double y_sum = 0.0;
  for (std::size_t r : keep) y_sum += table.y[r];
  const double y_mean = y_sum / static_cast<double>(n);
  auto profile = [&](std::size_t slots, int (*slot_of)(std::int64_t)) {
    std::vector<double> sum(slots, 0.0);
    std::vector<std::size_t> count(slots, 0);
    for (std::size_t r : keep) {
      auto s = static_cast<std::size_t>(slot_of(table.ds[r]));
      sum[s] += table.y[r];
      ++count[s];
    }
    // Hours without a training row take the overall mean: data seen only at 09:00 leaves the other
    // 23 slots at y_mean.
    for (std::size_t s = 0; s < slots; ++s) sum[s] = count[s] ? sum[s] / static_cast<double>(count[s]) : y_mean;
    return sum;
  };
  // Left empty when unused, which deserialize insists on. Both profiles must be ready before
  // raw_row runs, as _raw_inputs reads them.
  if (uses(Feature::day_residual)) p._day_profile = profile(24, hour_of_day);
  if (uses(Feature::week_residual)) p._week_profile = profile(168, hour_of_week);

  for (const auto& [name, column] : table.extra) {
    double s = 0.0;
    for (std::size_t r : keep) s += column[r];
    p._extra_fill.push_back(s / static_cast<double>(n));
  }

  std::size_t n_inputs = p._extra_names.size();
  for (Feature f : p._features) n_inputs += static_cast<std::size_t>(info(f).width);
  if (n_inputs > k_max_inputs) throw Error("iforest: too many inputs");

  // Raw inputs first (identity normaliser), then mean and population std.
  p._mean.assign(n_inputs, 0.0);
  p._scale.assign(n_inputs, 1.0);
  // Two passes over the rows instead of a buffer of raw inputs: the first
  // gathers mean and variance (Welford's update, stable for large offsets),
  // the second normalises. A long history makes such a buffer the largest
  // allocation of the fit.
  std::vector<double> extra_row(p._extra_names.size());
  std::vector<double> row(n_inputs);
  // Refills the shared `row` buffer, so its contents last until the next call. k counts kept rows,
  // not table rows.
  auto raw_row = [&](std::size_t k) {
    const std::size_t r = keep[k];
    for (std::size_t e = 0; e < extra_row.size(); ++e) extra_row[e] = table.extra[e].second[r];
    p._raw_inputs(table.ds[r], table.y[r], extra_row.data(), row.data());
  };
  std::vector<double> squares(n_inputs, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    raw_row(k);
    for (std::size_t i = 0; i < n_inputs; ++i) {
      const double delta = row[i] - p._mean[i];
      p._mean[i] += delta / static_cast<double>(k + 1);
      // One factor uses the mean before the update and the other the mean after it. For 2 then 4:
      // the mean goes from 2 to 3, squares grows by 2 * 1, and 2 / 2 gives a variance of 1.
      squares[i] += delta * (row[i] - p._mean[i]);
    }
  }
  for (std::size_t i = 0; i < n_inputs; ++i) {
    const double sd = std::sqrt(squares[i] / static_cast<double>(n));
    // A constant input has deviation 0; a scale of 1 avoids the division by 0 and leaves the input
    // at about 0 in each row.
    p._scale[i] = (sd > 0.0 && std::isfinite(sd)) ? sd : 1.0;
  }
  // Every cell is written below; skip the zero fill of a large buffer.
  std::unique_ptr<float[]> x(new float[n * n_inputs]);
  for (std::size_t k = 0; k < n; ++k) {
    raw_row(k);
    for (std::size_t i = 0; i < n_inputs; ++i) x[k * n_inputs + i] = to_input((row[i] - p._mean[i]) / p._scale[i]);
  }


  // Subsample size and height limit.
  std::size_t psi = std::min(n, k_auto_samples);
  // A count takes precedence over a fraction and is cut to the rows available. A fraction of 0.25
  // over 1000 rows gives 250, and at least one row is taken.
  if (params.max_samples > 0) {
    psi = std::min(n, static_cast<std::size_t>(params.max_samples));
  } else if (params.max_samples_fraction > 0.0) {
    psi = std::max<std::size_t>(1, static_cast<std::size_t>(params.max_samples_fraction * static_cast<double>(n)));
  }
  p._psi = psi;
  p._height = height_for(psi);
  // The limit of 24 allows 2^24 = 16,777,216 rows per tree, and deserialize applies the same one.
  if (p._height > k_max_height) throw Error("iforest: max_samples is too large");

  std::size_t per_tree = n_inputs;
  if (params.max_features > 1.0) {
    per_tree = static_cast<std::size_t>(params.max_features);
    if (per_tree > n_inputs) {
      throw Error("iforest: max_features " + std::to_string(per_tree) + " exceeds the " + std::to_string(n_inputs) +
                  " inputs");
    }
  } else if (params.max_features > 0.0) {
    // Rounded down but at least 1: half of 3 inputs gives 1.
    per_tree = std::max<std::size_t>(1, static_cast<std::size_t>(params.max_features * static_cast<double>(n_inputs)));
  } else {
    throw Error("iforest: max_features must be above 0");
  }

  // One generator serves all trees in turn: first the row sample, then the inputs, then the
  // splits. Adding, dropping or moving a draw changes the later ones and so the forest a given
  // random_state yields.
  std::mt19937_64 rng(params.random_state);
  // Height 8 gives 255 inner nodes; height 0 gives none and a single leaf.
  const std::size_t internal = (std::size_t{1} << p._height) - 1;
  // Not reset between trees. It remains a permutation of all rows, so the next partial shuffle is
  // just as random and costs psi swaps, not n.
  std::vector<std::uint32_t> pool(n);
  std::iota(pool.begin(), pool.end(), 0U);
  std::vector<std::uint32_t> rows(psi);
  std::vector<std::uint8_t> all_inputs(n_inputs);
  std::iota(all_inputs.begin(), all_inputs.end(), std::uint8_t{0});
  p._trees.resize(static_cast<std::size_t>(params.n_estimators));
  for (auto& tree : p._trees) {
    tree.input.assign(internal, 0);
    tree.split.assign(internal, std::numeric_limits<float>::infinity());
    tree.leaf_path.assign(internal + 1, 0.0F);
    if (params.bootstrap) {
      // Drawn with replacement, so a row can occur several times and each copy counts towards a
      // leaf's size.
      for (auto& r : rows) r = static_cast<std::uint32_t>(uniform_below(rng, n));
    } else {
      // Partial Fisher-Yates: the first psi entries of the pool are the sample.
      for (std::size_t i = 0; i < psi; ++i) {
        std::size_t j = i + uniform_below(rng, n - i);
        std::swap(pool[i], pool[j]);
        rows[i] = pool[i];
      }
    }
    std::vector<std::uint8_t> allowed = all_inputs;
    if (per_tree < n_inputs) {
      // The same partial shuffle picks the inputs this tree may cut on, without repeats.
      for (std::size_t i = 0; i < per_tree; ++i) std::swap(allowed[i], allowed[i + uniform_below(rng, n_inputs - i)]);
      allowed.resize(per_tree);
      std::sort(allowed.begin(), allowed.end());
    }
    TreeBuilder builder{x.get(), n_inputs, allowed, p._height, rng, tree, rows, {}, std::vector<float>(n_inputs),
                        std::vector<float>(n_inputs)};
    builder.build(0, 0, 0, psi);
  }

  // All kept rows are scored, not just the sampled ones, so the threshold reflects the whole
  // training set.
  std::vector<double> training(n);
  score_matrix(p._trees, p._height, p._psi, x.get(), n_inputs, n, training.data());
  p._fit_threshold(std::move(training));
  return p;
}

// --- storage ----------------------------------------------------------------

std::string Pipeline::serialize() const {
  // The payload is built first because the header needs its size and the trailer its checksum.
  // deserialize reads the fields in this same order, so a change here must be matched there and
  // given a new version.
  Writer w;
  w.u32(static_cast<std::uint32_t>(_features.size()));
  for (Feature f : _features) w.u8(static_cast<std::uint8_t>(f));
  w.u32(static_cast<std::uint32_t>(_extra_names.size()));
  for (std::size_t e = 0; e < _extra_names.size(); ++e) {
    w.text(_extra_names[e]);
    w.f64(_extra_fill[e]);
  }
  w.f64s(_day_profile);
  w.f64s(_week_profile);
  w.f64s(_mean);
  w.f64s(_scale);
  w.f64(_contamination);
  w.u64(_psi);
  w.u32(static_cast<std::uint32_t>(_height));
  w.f64(_threshold);
  if (_has_y_range) {
    w.f64(_y_min);
    w.f64(_y_max);
  }
  w.u32(static_cast<std::uint32_t>(_trees.size()));
  // The arrays carry no counts of their own, since their lengths follow from the height written
  // above.
  for (const auto& tree : _trees) {
    for (std::uint8_t i : tree.input) w.u8(i);
    for (float s : tree.split) w.f32(s);
    for (float l : tree.leaf_path) w.f32(l);
  }
  const std::string payload = std::move(w.bytes());

  Writer out;
  for (char c : k_magic) out.u8(static_cast<std::uint8_t>(c));
  // The version tells the reader whether the two y bounds are in the payload.
  out.u32(_has_y_range ? k_version : k_version_without_range);
  out.u64(payload.size());
  out.bytes() += payload;
  out.u32(crc32(payload));
  return std::move(out.bytes());
}

Pipeline Pipeline::deserialize(std::string_view bytes, const std::string& label) {
  Reader head(bytes, label);
  if (bytes.size() < sizeof(k_magic) || std::memcmp(bytes.data(), k_magic, sizeof(k_magic)) != 0) {
    head.fail("not an isolation-forest model (bad magic)");
  }
  for (std::size_t i = 0; i < sizeof(k_magic); ++i) head.u8("magic");
  const std::uint32_t version = head.u32("version");
  if (version != k_version && version != k_version_without_range) head.fail("unsupported format version " + std::to_string(version));
  const std::uint64_t size = head.u64("payload size");
  // The first test must come first: with fewer than 4 bytes left the subtraction would wrap to a
  // huge number.
  if (head.remaining() < 4 || size > head.remaining() - 4) head.fail("truncated (payload shorter than announced)");
  if (size != head.remaining() - 4) head.fail("trailing bytes after the checksum");
  const std::string_view payload = bytes.substr(k_header_size, size);
  Reader tail(bytes.substr(k_header_size + size), label);
  // Compared before any payload field is read, so damage is reported as such and not as an odd
  // field value.
  if (tail.u32("checksum") != crc32(payload)) head.fail("checksum mismatch (file is corrupt)");

  Reader r(payload, label);
  Pipeline p;
  const std::uint32_t n_features = r.u32("feature count");
  if (n_features > k_features.size()) r.fail("bad feature count");
  std::size_t n_inputs = 0;
  for (std::uint32_t i = 0; i < n_features; ++i) {
    std::uint8_t code = r.u8("feature");
    // The code indexes k_features just below, so it must be checked first.
    if (code >= k_features.size()) r.fail("bad feature code " + std::to_string(code));
    p._features.push_back(static_cast<Feature>(code));
    n_inputs += static_cast<std::size_t>(k_features[code].width);
  }
  const std::uint32_t n_extra = r.u32("extra column count");
  if (n_extra > k_max_inputs) r.fail("bad extra column count");
  for (std::uint32_t e = 0; e < n_extra; ++e) {
    p._extra_names.push_back(r.text("extra column name"));
    p._extra_fill.push_back(r.f64("extra column fill"));
  }
  n_inputs += n_extra;
  if (n_inputs == 0 || n_inputs > k_max_inputs) r.fail("bad input count");
  auto uses = [&](Feature f) { return std::find(p._features.begin(), p._features.end(), f) != p._features.end(); };
  p._day_profile = r.f64s("day profile");
  p._week_profile = r.f64s("week profile");
  auto all_finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
  };
  if (!all_finite(p._extra_fill) || !all_finite(p._day_profile) || !all_finite(p._week_profile)) {
    r.fail("non-finite fill or profile value");
  }
  // _raw_inputs indexes the profiles by hour without a check, so the lengths must be exactly 24
  // and 168, or 0 when the feature is absent.
  if (p._day_profile.size() != (uses(Feature::day_residual) ? 24U : 0U)) r.fail("bad day profile");
  if (p._week_profile.size() != (uses(Feature::week_residual) ? 168U : 0U)) r.fail("bad week profile");
  p._mean = r.f64s("means");
  p._scale = r.f64s("scales");
  if (p._mean.size() != n_inputs || p._scale.size() != n_inputs) r.fail("normaliser does not match the inputs");
  for (std::size_t i = 0; i < n_inputs; ++i) {
    // !(scale > 0.0) refuses NaN as well as 0 and negative values, each of which would spoil the
    // normalisation.
    if (!std::isfinite(p._mean[i]) || !(p._scale[i] > 0.0) || !std::isfinite(p._scale[i])) {
      r.fail("bad normaliser values");
    }
  }
  p._contamination = r.f64("contamination");
  const std::uint64_t psi = r.u64("subsample size");
  const std::uint32_t height = r.u32("height");
  p._threshold = r.f64("threshold");
  // Height must be what height_for gives for psi, so 256 goes with 8 alone. psi is capped at 2^40
  // for that call to bound its shifts; such a psi needs height 40 and is refused anyway, because
  // heights stop at 24.
  if (psi == 0 || height > static_cast<std::uint32_t>(k_max_height) ||
      height != static_cast<std::uint32_t>(height_for(static_cast<std::size_t>(std::min<std::uint64_t>(psi, 1ULL << 40))))) {
    r.fail("bad subsample size or height");
  }
  // Contamination has no lower bound here because a negative one stands for "auto". The negated
  // tests also refuse NaN.
  if (!(p._contamination <= 1.0) || !(p._threshold >= 0.0 && p._threshold <= 1.0)) r.fail("bad threshold");
  p._psi = static_cast<std::size_t>(psi);
  p._height = static_cast<int>(height);
  if (version == k_version) {
    const double y_min = r.f64("minimum of y");
    const double y_max = r.f64("maximum of y");
    if (!std::isfinite(y_min) || !std::isfinite(y_max) || !(y_min <= y_max)) r.fail("bad range of y");
    p._set_y_range(y_min, y_max);
  }
  const std::uint32_t n_trees = r.u32("tree count");
  const std::size_t internal = (std::size_t{1} << height) - 1;
  // An inner node takes 5 bytes, one for the input and four for the split, and a leaf takes 4.
  // Height 8 gives 255 * 5 + 256 * 4 = 2299 bytes per tree.
  const std::size_t tree_bytes = internal * 5 + (internal + 1) * 4;
  // Dividing avoids an overflow in the product, and the check stands before the resize so that a
  // false tree count cannot claim memory the data does not back.
  if (n_trees == 0 || r.remaining() / tree_bytes < n_trees) r.fail("truncated while reading trees");
  if (r.remaining() != std::size_t{n_trees} * tree_bytes) r.fail("tree data does not match the tree count");
  p._trees.resize(n_trees);
  for (auto& tree : p._trees) {
    tree.input.resize(internal);
    tree.split.resize(internal);
    tree.leaf_path.resize(internal + 1);
    r.u8s(tree.input, "tree inputs");
    r.f32s(tree.split, "tree splits");
    r.f32s(tree.leaf_path, "tree leaves");
    // add_paths reads row[input] unchecked, so an input number outside the row would read past its
    // end.
    if (std::any_of(tree.input.begin(), tree.input.end(), [&](std::uint8_t i) { return i >= n_inputs; })) {
      r.fail("tree refers to a missing input");
    }
    // Infinity is allowed, because leaves above the bottom level are padded with infinite splits.
    if (std::any_of(tree.split.begin(), tree.split.end(), [](float v) { return std::isnan(v); })) {
      r.fail("bad split value");
    }
    if (!std::all_of(tree.leaf_path.begin(), tree.leaf_path.end(),
                     [](float v) { return v >= 0.0F && std::isfinite(v); })) {
      r.fail("bad leaf value");
    }
  }
  return p;
}

void Pipeline::save(const std::string& path) const {
  // Serialised before the file is opened, so an exception here leaves an existing file as it was.
  const std::string bytes = serialize();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("iforest model '" + path + "': cannot open for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // test below.
  out.close();
  if (!out) throw Error("iforest model '" + path + "': write failed");
}

Pipeline Pipeline::load(const std::string& path) {
  // Opening at the end makes tellg report the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error("iforest model '" + path + "': cannot open for reading");
  // One read of the whole file: a detection loads a model for every sample.
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error("iforest model '" + path + "': cannot tell its size");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) throw Error("iforest model '" + path + "': read failed");
  return deserialize(bytes, path);
}

}  // namespace iforest
