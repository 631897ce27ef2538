/*
 * Turns a fitted model into JSON text and builds a fitted model back from such text. Writing
 * starts in parameters_of, which gathers settings and fitted values; to_json then adds the date
 * list and the history table as JSON text held inside strings, while parameters_json adds only a
 * row count, a date count and the last date. Reading goes through from_json, which fills a new
 * model's state in place, tries a fixed-layout scan of each table before the general parser,
 * checks that the sizes agree and only then marks the model fitted. Dates cross between text and
 * whole nanoseconds through iso_text and parse_iso.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "internal.hpp"

namespace prophet {
namespace {

using nlohmann::json;

// Written with the model for other readers; from_json does not look at it.
constexpr const char* k_version = "1.3.0";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year and month
  // lengths follow one formula. Day 0 becomes 719468, which lies in era 4 at day 135080, year 369
  // of the era and day 306 of that March-based year: 1970-01-01.
  z += 719468;
  // Integer division rounds toward zero, so a negative day is moved down first. For z = -1 this
  // gives era -1 and day 146096 of it, where plain division would give era 0 and a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, which keeps the year within 0 to 399, even on
  // the last day of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on hold 153 days (31, 30, 31, 30, 31), so this yields 0 for March up to
  // 11 for February.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// The inverse of civil_from_days, with the same March-based year and the same downward rounding
// for negative years. parse_iso checks the month and day ranges before calling it.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ISO-8601 text with milliseconds and a Z, as the model file has always
// carried its dates; sub-millisecond parts go into a suffix of digits.
std::string iso_text(TimeNs ns) {
  std::int64_t days = ns / k_ns_per_day;
  std::int64_t rest = ns % k_ns_per_day;
  // Division leaves a negative remainder for times before 1970. With ns = -1 the day becomes -1
  // and the rest one nanosecond short of a full day, giving 1969-12-31T23:59:59.999999999Z.
  if (rest < 0) {
    rest += k_ns_per_day;
    --days;
  }
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const std::int64_t secs = rest / k_ns_per_second;
  const std::int64_t frac = rest % k_ns_per_second;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, month, day, secs / 3600,
                                (secs / 60) % 60, secs % 60, frac / 1'000'000);
  // Six padded digits continue the three already written, so the fraction still reads as one
  // number: 1'500'001 ns gives ".001500001", and parse_iso restores it exactly.
  if (frac % 1'000'000 != 0) out += fmt::format("{:06}", frac % 1'000'000);
  return out + "Z";
}

// The digits of text[from, from + count) as a number, or -1 when one of them
// is not a digit.
int fixed_digits(std::string_view text, std::size_t from, std::size_t count) {
  // There is no bounds check here; the caller must have made sure that the whole range lies inside
  // the text.
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Throws std::invalid_argument for text it cannot read or a field out of range. What follows the
// seconds and an optional fraction, such as the Z, is not examined.
TimeNs parse_iso(std::string_view text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hh = 0;
  unsigned mm = 0;
  unsigned ss = 0;
  int used = 0;
  // "YYYY-MM-DDTHH:MM:SS", as written here, is read directly; sscanf covers
  // other widths and signs.
  bool read = false;
  if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':') {
    const int fields[] = {fixed_digits(text, 0, 4),  fixed_digits(text, 5, 2),  fixed_digits(text, 8, 2),
                          fixed_digits(text, 11, 2), fixed_digits(text, 14, 2), fixed_digits(text, 17, 2)};
    // One non-digit field, marked by -1, rejects the direct reading as a whole; the output
    // variables are still zero when sscanf gets its turn.
    read = std::all_of(std::begin(fields), std::end(fields), [](int v) { return v >= 0; });
    if (read) {
      year = fields[0];
      month = static_cast<unsigned>(fields[1]);
      day = static_cast<unsigned>(fields[2]);
      hh = static_cast<unsigned>(fields[3]);
      mm = static_cast<unsigned>(fields[4]);
      ss = static_cast<unsigned>(fields[5]);
      used = 19;
    }
  }
  if (!read) {
    // A string_view need not end in a null character, which sscanf relies on.
    const std::string copy(text);
    // %n stores how many characters were consumed without adding to the return value, so six means
    // that every date and time field was read, and used points just past the seconds.
    read = std::sscanf(copy.c_str(), "%d-%u-%uT%u:%u:%u%n", &year, &month, &day, &hh, &mm, &ss, &used) == 6;
  }
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (!read || month < 1 || month > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    throw std::invalid_argument(fmt::format("prophet model JSON: bad date '{}'", text));
  }
  TimeNs ns = days_from_civil(year, month, day) * k_ns_per_day +
              static_cast<TimeNs>(hh * 3600 + mm * 60 + ss) * k_ns_per_second;
  std::size_t pos = static_cast<std::size_t>(used);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Each digit is worth a tenth of the one before: ".25" adds 200 ms and then 50 ms. After nine
    // digits the scale has reached 0, so further digits are consumed but add nothing.
    TimeNs scale = k_ns_per_second / 10;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  return ns;
}

// Its output can be read back by read_choice: off becomes false, a chosen order becomes that
// number, and on without an order becomes true.
json seasonality_choice(const SeasonalityChoice& c) {
  switch (c.kind) {
    case SeasonalityChoice::Kind::off:
      return false;
    case SeasonalityChoice::Kind::on:
      return c.order > 0 ? json(c.order) : json(true);
    case SeasonalityChoice::Kind::automatic:
      break;
  }
  return "auto";
}

// Booleans and integers are separate JSON types here, so true means on with order 0, not order 1.
// An integer of 0 or less means off; a fractional number or other text is refused.
SeasonalityChoice read_choice(const json& j) {
  if (j.is_string() && j.get<std::string>() == "auto") return {};
  if (j.is_boolean()) {
    return j.get<bool>() ? SeasonalityChoice{SeasonalityChoice::Kind::on, 0}
                         : SeasonalityChoice{SeasonalityChoice::Kind::off, 0};
  }
  if (j.is_number_integer()) {
    const int order = j.get<int>();
    return order > 0 ? SeasonalityChoice{SeasonalityChoice::Kind::on, order}
                     : SeasonalityChoice{SeasonalityChoice::Kind::off, 0};
  }
  throw std::invalid_argument("prophet model JSON: bad seasonality setting");
}

// Returns a JSON document as text, which the callers store as a string value. Readers therefore
// have to parse twice: first the model, then this string.
std::string date_series(const std::vector<TimeNs>& dates) {
  json index = json::array();
  json data = json::array();
  for (std::size_t i = 0; i < dates.size(); ++i) {
    index.push_back(i);
    data.push_back(iso_text(dates[i]));
  }
  return json{{"name", "ds"}, {"index", index}, {"data", data}}.dump();
}

// Reads the layouts that this file writes, field by field; anything else
// (another writer's spacing or field order) makes it give up, and the caller
// falls back to the general JSON parser. A model holds a month of 5-minute
// rows twice, and parsing them as general JSON was most of a model load.
class LayoutScanner {
 public:
  // Keeps only a view, so the scanned text must outlive the scanner.
  explicit LayoutScanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // The position moves only on a match, so a caller can test for "," and then for "]}" at the
    // same place.
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  bool skip_past(std::string_view marker) {
    const std::size_t at = text_.find(marker, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + marker.size();
    return true;
  }
  bool finite_number(double& out) {
    const char* first = text_.data() + pos_;
    const auto [last, ec] = std::from_chars(first, text_.data() + text_.size(), out);
    // from_chars also accepts words such as "inf" and "nan", which JSON does not allow, hence the
    // test for a finite value.
    if (ec != std::errc{} || !std::isfinite(out)) return false;
    pos_ += static_cast<std::size_t>(last - first);
    return true;
  }
  bool date(TimeNs& out) {
    if (!literal("\"")) return false;
    const std::size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    try {
      out = parse_iso(text_.substr(pos_, end - pos_));
    } catch (const std::invalid_argument&) {
      // A bad date ends the scan rather than the load, leaving the general parser to decide and to
      // report the error.
      return false;
    }
    pos_ = end + 1;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends while it scans, so a false result can leave some dates in out. The index list is skipped
// unread.
bool scan_date_series(std::string_view text, std::vector<TimeNs>& out) {
  LayoutScanner in(text);
  if (!in.literal(R"({"name":"ds","index":[)") || !in.skip_past(R"(],"data":[)")) return false;
  // An empty list has to be recognised before the loop, which demands a date on each pass.
  if (in.literal("]}")) return in.at_end();
  for (;;) {
    TimeNs ds = 0;
    if (!in.date(ds)) return false;
    out.push_back(ds);
    if (in.literal(",")) continue;
    return in.literal("]}") && in.at_end();
  }
}

std::vector<TimeNs> read_date_series(const json& j) {
  std::vector<TimeNs> out;
  // A JSON null stands for no dates; a value that is neither null nor a string throws a JSON
  // exception, which from_json translates.
  if (j.is_null()) return out;
  const auto& text = j.get_ref<const std::string&>();
  if (scan_date_series(text, out)) return out;
  // Drops the dates that a scan added before giving up; otherwise they would appear twice.
  out.clear();
  const json inner = json::parse(text);
  for (const auto& d : inner.at("data")) out.push_back(parse_iso(d.get<std::string>()));
  return out;
}

std::string history_header(bool with_cap) {
  // Shared by history_table and scan_history, so writer and scanner change together. Text stored
  // with a different header still loads, through the slower general parser.
  std::string out =
      R"({"schema":{"fields":[{"name":"ds","type":"datetime"},{"name":"y","type":"number"},)"
      R"({"name":"floor","type":"number"},{"name":"t","type":"number"},{"name":"y_scaled","type":"number"})";
  if (with_cap) out += R"(,{"name":"cap","type":"number"})";
  return out + R"(],"pandas_version":"1.4.0"},"data":[)";
}

std::string history_table(const Model::State& st, const History& h) {
  std::string out = history_header(!h.cap.empty());
  for (std::size_t i = 0; i < h.ds.size(); ++i) {
    // Scaled time is 0 at the start and 1 one t_scale later; a row halfway is written as
    // 0.5000000000. Readers here drop t and y_scaled, so their rounding to ten digits does not
    // affect a reloaded model.
    const double t = static_cast<double>(h.ds[i] - st.start) / static_cast<double>(st.t_scale);
    if (i > 0) out += ',';
    // y keeps every digit: a refit from a stored model must see the same data.
    out += fmt::format(R"({{"ds":"{}","y":{},"floor":0,"t":{:.10f},"y_scaled":{:.10f})", iso_text(h.ds[i]),
                       json(h.y[i]).dump(), t, h.y[i] / st.y_scale);
    // A cap column is either absent or as long as ds; the header above was chosen by the same
    // test.
    if (!h.cap.empty()) out += fmt::format(R"(,"cap":{})", json(h.cap[i]).dump());
    out += '}';
  }
  return out + "]}";
}

bool scan_history(std::string_view text, History& out) {
  // The header differs with the cap column, so both forms are tried, each with a scanner that
  // starts at the beginning.
  for (const bool with_cap : {false, true}) {
    LayoutScanner in(text);
    if (!in.literal(history_header(with_cap))) continue;
    if (in.literal("]}")) return in.at_end();
    for (;;) {
      TimeNs ds = 0;
      double y = 0.0, floor = 0.0, t = 0.0, y_scaled = 0.0, cap = 0.0;
      // The checks run in the order of the written fields and stop at the first mismatch. The
      // values of floor, t and y_scaled must be finite numbers but are not kept.
      if (!in.literal(R"({"ds":)") || !in.date(ds) || !in.literal(R"(,"y":)") || !in.finite_number(y) ||
          !in.literal(R"(,"floor":)") || !in.finite_number(floor) || !in.literal(R"(,"t":)") ||
          !in.finite_number(t) || !in.literal(R"(,"y_scaled":)") || !in.finite_number(y_scaled)) {
        return false;
      }
      if (with_cap && (!in.literal(R"(,"cap":)") || !in.finite_number(cap))) return false;
      if (!in.literal("}")) return false;
      // A row is stored only once it has been read to its closing brace, so the columns stay
      // equally long even if a later row fails.
      out.ds.push_back(ds);
      out.y.push_back(y);
      if (with_cap) out.cap.push_back(cap);
      if (in.literal(",")) continue;
      return in.literal("]}") && in.at_end();
    }
  }
  return false;
}

// Parameters are stored as a table with one row per draw, here a single row: 0.5 becomes [[0.5]],
// and a vector of 1 and 2 becomes [[1,2]].
json draws(double v) { return json::array({json::array({v})}); }
json draws(const std::vector<double>& v) { return json::array({json(v)}); }

double first_draw(const json& j) {
  // Accepts a bare number, [v] or [[v]]; further draws are ignored.
  if (j.is_number()) return j.get<double>();
  const json& row = j.at(0);
  return row.is_array() ? row.at(0).get<double>() : row.get<double>();
}

std::vector<double> first_row(const json& j) {
  // Takes the first row of a nested array, or the whole of a flat one. No values must be written
  // as [[]], since a flat empty array has no element 0 and throws.
  const json& row = j.at(0);
  if (row.is_array()) return row.get<std::vector<double>>();
  return j.get<std::vector<double>>();
}

// Every field of the JSON form but the history's two tables.
json parameters_of(const Model::State& st) {
  if (!st.fitted) throw std::logic_error("prophet model: only a fitted model can be serialized");
  const Settings& s = st.settings;
  json names = json::array();
  json props = json::object();
  json additive = json::array();
  for (const auto& season : st.seasonalities) {
    // The list keeps the order of the seasonalities, which the object beside it loses because its
    // keys are sorted. from_json rebuilds them in list order.
    names.push_back(season.name);
    props[season.name] = {{"period", season.period_days},
                          {"fourier_order", season.fourier_order},
                          {"prior_scale", season.prior_scale},
                          {"mode", season.mode},
                          {"condition_name", nullptr}};
    additive.push_back(season.name);
  }
  for (const char* c : {"additive_terms", "extra_regressors_additive", "holidays"}) additive.push_back(c);

  json j;
  j["growth"] = s.growth;
  j["n_changepoints"] = st.n_changepoints;
  j["specified_changepoints"] = false;
  j["changepoint_range"] = s.changepoint_range;
  j["yearly_seasonality"] = seasonality_choice(s.yearly_seasonality);
  j["weekly_seasonality"] = seasonality_choice(s.weekly_seasonality);
  j["daily_seasonality"] = seasonality_choice(s.daily_seasonality);
  j["seasonality_mode"] = s.seasonality_mode;
  j["seasonality_prior_scale"] = s.seasonality_prior_scale;
  j["changepoint_prior_scale"] = s.changepoint_prior_scale;
  j["holidays_prior_scale"] = s.holidays_prior_scale;
  j["mcmc_samples"] = s.mcmc_samples;
  j["interval_width"] = s.interval_width;
  j["uncertainty_samples"] = s.uncertainty_samples;
  j["y_scale"] = st.y_scale;
  // This value and the next three are fixed, and from_json does not read them back.
  j["y_min"] = 0.0;
  j["scaling"] = "absmax";
  j["logistic_floor"] = false;
  j["country_holidays"] = nullptr;
  j["component_modes"] = {{"additive", additive},
                          {"multiplicative", {"multiplicative_terms", "extra_regressors_multiplicative"}}};
  j["holidays_mode"] = s.seasonality_mode;
  j["changepoints"] = date_series(st.changepoints);
  j["train_holiday_names"] = nullptr;
  j["start"] = static_cast<double>(st.start) / static_cast<double>(k_ns_per_second);
  j["t_scale"] = static_cast<double>(st.t_scale) / static_cast<double>(k_ns_per_second);
  // Whole nanoseconds beside the float seconds: the scaled time of a
  // reloaded model must match to the last bit.
  j["start_ns"] = st.start;
  j["t_scale_ns"] = st.t_scale;
  j["holidays"] = nullptr;
  j["train_component_cols"] = nullptr;
  j["changepoints_t"] = st.changepoints_t;
  j["seasonalities"] = json::array({names, props});
  j["extra_regressors"] = json::array({json::array(), json::object()});
  j["fit_kwargs"] = json::object();
  j["params"] = {{"k", draws(st.params.k)},
                 {"m", draws(st.params.m)},
                 {"delta", draws(st.params.delta)},
                 {"sigma_obs", draws(st.params.sigma_obs)},
                 {"beta", draws(st.params.beta)}};
  j["__prophet_version"] = k_version;
  return j;
}

}  // namespace

std::string Model::to_json() const {
  // Throws std::logic_error for an unfitted model before the history is touched.
  json j = parameters_of(*state_);
  j["history_dates"] = date_series(history_dates());
  j["history"] = history_table(*state_, history());
  return j.dump();
}

std::string Model::parameters_json() const {
  json j = parameters_of(*state_);
  // What the history file must hold, so that a mismatched one is refused.
  j["history_rows"] = state_->n_train;
  j["history_dates_count"] = history_dates().size();
  j["history_last_ns"] = state_->last_date;
  return j.dump();
}

// Without a source the text must carry its own history, as that of to_json does.
Model Model::from_json(std::string_view text) { return from_json(text, nullptr); }

// JSON errors are rethrown as std::invalid_argument, so callers need not know the JSON library.
// The source matters only when the "history" key is absent; it is then handed to the deferred
// history and not called in this function.
Model Model::from_json(std::string_view text, std::function<std::string()> history_source) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw std::invalid_argument(fmt::format("prophet model JSON: {}", e.what()));
  }
  if (!j.is_object()) throw std::invalid_argument("prophet model JSON: not an object");
  try {
    Settings s;
    s.growth = j.at("growth").get<std::string>();
    if (s.growth != "linear") throw std::invalid_argument("prophet model JSON: only linear growth is supported");
    s.n_changepoints = j.at("n_changepoints").get<int>();
    s.changepoint_range = j.at("changepoint_range").get<double>();
    s.yearly_seasonality = read_choice(j.at("yearly_seasonality"));
    s.weekly_seasonality = read_choice(j.at("weekly_seasonality"));
    s.daily_seasonality = read_choice(j.at("daily_seasonality"));
    s.seasonality_mode = j.at("seasonality_mode").get<std::string>();
    if (s.seasonality_mode != "additive") {
      throw std::invalid_argument("prophet model JSON: only additive seasonality is supported");
    }
    s.seasonality_prior_scale = j.at("seasonality_prior_scale").get<double>();
    s.changepoint_prior_scale = j.at("changepoint_prior_scale").get<double>();
    // This setting and mcmc_samples may be missing; the other settings read here are required.
    s.holidays_prior_scale = j.value("holidays_prior_scale", 10.0);
    s.mcmc_samples = j.value("mcmc_samples", 0);
    s.interval_width = j.at("interval_width").get<double>();
    s.uncertainty_samples = j.at("uncertainty_samples").get<int>();

    Model model(s);
    State& st = *model.state_;
    st.n_changepoints = s.n_changepoints;
    st.seasonalities_fixed = true;
    st.y_scale = j.at("y_scale").get<double>();
    // The whole nanoseconds are preferred because a double has 53 bits of precision, too few for a
    // present-day time in nanoseconds. The seconds serve only text that lacks the exact field.
    st.start = j.contains("start_ns") ? j["start_ns"].get<TimeNs>()
                                      : std::llround(j.at("start").get<double>() * 1e9);
    st.t_scale = j.contains("t_scale_ns") ? j["t_scale_ns"].get<TimeNs>()
                                          : std::llround(j.at("t_scale").get<double>() * 1e9);
    st.changepoints = read_date_series(j.at("changepoints"));
    st.changepoints_t = j.at("changepoints_t").get<std::vector<double>>();

    const json& seasons = j.at("seasonalities");
    for (const auto& name : seasons.at(0)) {
      // A listed name without an entry in the object throws, so the load fails rather than
      // dropping a seasonality.
      const json& p = seasons.at(1).at(name.get<std::string>());
      Seasonality season;
      season.name = name.get<std::string>();
      season.period_days = p.at("period").get<double>();
      season.fourier_order = p.at("fourier_order").get<int>();
      season.prior_scale = p.at("prior_scale").get<double>();
      season.mode = p.at("mode").get<std::string>();
      st.seasonalities.push_back(std::move(season));
    }

    const json& params = j.at("params");
    st.params.k = first_draw(params.at("k"));
    st.params.m = first_draw(params.at("m"));
    st.params.sigma_obs = first_draw(params.at("sigma_obs"));
    st.params.delta = first_row(params.at("delta"));
    st.params.beta = first_row(params.at("beta"));

    bool has_dates = false;
    if (j.contains("history")) {
      st.history_dates = read_date_series(j.at("history_dates"));
      const auto& history_text = j.at("history").get_ref<const std::string&>();
      if (!scan_history(history_text, st.history)) {
        // Clears the rows that a failed scan may have stored, before the general parser starts
        // from the first row again.
        st.history = History{};
        const json history = json::parse(history_text);
        for (const auto& row : history.at("data")) {
          st.history.ds.push_back(parse_iso(row.at("ds").get<std::string>()));
          st.history.y.push_back(row.at("y").get<double>());
          if (row.contains("cap")) st.history.cap.push_back(row["cap"].get<double>());
        }
      }
      st.n_train = st.history.ds.size();
      has_dates = !st.history_dates.empty();
      // Takes the last entry as it stands, without sorting. An empty list leaves has_dates false,
      // which the check below refuses.
      if (has_dates) st.last_date = st.history_dates.back();
    } else {
      if (!history_source) {
        throw std::invalid_argument("prophet model JSON: no history, and no source to read it from");
      }
      // These three values come from parameters_json and stand in for the rows, so the checks
      // below can run without them.
      st.n_train = j.at("history_rows").get<std::size_t>();
      const auto dates = j.at("history_dates_count").get<std::size_t>();
      st.last_date = j.at("history_last_ns").get<TimeNs>();
      has_dates = dates > 0;
      st.deferred =
          std::make_shared<detail::DeferredHistory>(std::move(history_source), st.n_train, dates, st.last_date);
    }

    // Needs one delta per changepoint and one beta per seasonality column, at least two rows, and
    // positive scales, since history_table divides by both.
    if (st.params.delta.size() != st.changepoints_t.size() ||
        st.params.beta.size() != static_cast<std::size_t>(detail::seasonality_columns(st.seasonalities)) ||
        !has_dates || st.n_train < 2 || st.t_scale <= 0 || !(st.y_scale > 0.0)) {
      throw std::invalid_argument("prophet model JSON: fields do not fit together");
    }
    // Set last, because parameters_of takes this flag as proof of a complete model.
    st.fitted = true;
    return model;
  } catch (const json::exception& e) {
    throw std::invalid_argument(fmt::format("prophet model JSON: {}", e.what()));
  }
}

}  // namespace prophet
