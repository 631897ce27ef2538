#include "views/series_plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "anomaly_detection/backend/context/context_backend.hpp"
#include "prophet/model.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "series/tavrix_series.hpp"
#include "util/duration.hpp"
#include "util/floor_div.hpp"
#include "views/row_verdict.hpp"
#include "views/view_text.hpp"

namespace virn::views {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t k_ns_per_second = 1'000'000'000;
constexpr std::int64_t k_ns_per_hour = 3600 * k_ns_per_second;
constexpr std::int64_t k_ns_per_day = 24 * k_ns_per_hour;

// The picture: fixed in size so that it fits a wiki page or a ticket.
constexpr double k_width = 900, k_height = 400;
constexpr double k_left = 64, k_right = 876, k_top = 58, k_bottom = 318;

// Enough points for a smooth band without a heavy file.
constexpr int k_band_points = 400;

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::int64_t median_gap(const std::vector<PlotSample>& samples) {
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].ds > samples[i - 1].ds) gaps.push_back(samples[i].ds - samples[i - 1].ds);
  }
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}

std::optional<std::int64_t> step_of(const TavrixSeries& series) {
  const Value freq = series.get("freq");
  if (!is_set(freq) || !freq.is_text()) return std::nullopt;
  try {
    const Duration step = parse_duration(freq.as_text());
    if (step.count() > 0) return step.count();
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

// Prophet's expectation at historical times as well as future ones: the
// engine only forecasts ahead, so the model is read from its info file and
// asked for every point of a grid over the whole picture.
prophet::Model load_prophet(const std::string& model_file) {
  const Value json = settings_codec::read_file(model_file).get("model");
  if (!json.is_text()) throw std::runtime_error("model file " + model_file + " holds no Prophet model");
  // The band needs the parameters only; the history file beside them is
  // never read for it.
  const std::string history = model_file + std::string(file_names::k_history_suffix);
  return prophet::Model::from_json(json.as_text(), [history]() -> std::string {
    std::ifstream in(history, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the model history file " + history);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
}

PlotBand prophet_band(const prophet::Model& model, std::int64_t from, std::int64_t to) {
  std::vector<prophet::TimeNs> grid(k_band_points);
  for (int i = 0; i < k_band_points; ++i) {
    grid[static_cast<std::size_t>(i)] =
        from + static_cast<std::int64_t>(static_cast<double>(to - from) * i / (k_band_points - 1));
  }
  const prophet::Forecast fc = model.predict(grid);
  PlotBand band;
  band.ds = fc.ds;
  band.yhat = fc.yhat;
  band.lower = fc.yhat_lower;
  band.upper = fc.yhat_upper;
  if (band.lower.size() != band.ds.size() || band.upper.size() != band.ds.size()) {
    band.lower.assign(band.ds.size(), std::nan(""));
    band.upper = band.lower;
  }
  return band;
}

// Prophet's reasons for an anomaly are its expectation and band at that time;
// it has no score.
void explain_from_forecast(PlotData& p, const prophet::Model& model) {
  std::vector<prophet::TimeNs> times;
  for (const PlotSample& s : p.samples) {
    if (s.anomaly) times.push_back(s.ds);
  }
  if (times.empty()) return;
  const prophet::Forecast fc = model.predict(times);
  const bool has_band = fc.yhat_lower.size() == fc.ds.size() && fc.yhat_upper.size() == fc.ds.size();
  std::size_t at = 0;
  for (PlotSample& s : p.samples) {
    if (!s.anomaly || at >= fc.yhat.size()) continue;
    const double nan = std::nan("");
    s.why = Explanation{fc.yhat[at], has_band ? fc.yhat_lower[at] : nan, has_band ? fc.yhat_upper[at] : nan, nan, nan,
                        {}, nan};
    ++at;
  }
}

// Marks every shown value the best model judges anomalous, as the engine
// would judge it when the value arrived: the backend's own verdict.
void judge(PlotData& p, const TavrixSeries& series) {
  const Value id = series.get("best_model_id");
  if (!is_set(id) || !id.is_text() || !file_names::is_model_id(id.as_text())) {
    p.note = "no model fitted yet";
    return;
  }
  p.model_id = id.as_text();
  const std::string info_path = file_names::model_path(p.folder, *p.model_id);
  if (!is_regular_file(info_path)) {
    p.note = "the best model's file is missing";
    return;
  }
  try {
    const Value time = settings_codec::read_file(info_path).get("time");
    if (time.is_timestamp()) p.model_time = time.as_timestamp();
    const std::string backend_name = model_backend(series);
    const std::unique_ptr<Backend> backend = make_backend(backend_name);
    const std::unique_ptr<Model> model = backend->load_model(info_path);
    if (!model) throw std::runtime_error("no model file at " + info_path);
    std::optional<prophet::Model> prophet;
    if (backend_name == "prophet") {
      const std::int64_t span = p.last - p.x_min;
      // A seventh of the shown span ahead: a day for the default week.
      p.x_max = p.last + std::max<std::int64_t>(span / 7, k_ns_per_hour);
      prophet.emplace(load_prophet(info_path));
      p.band = prophet_band(*prophet, p.x_min, p.x_max);
    }
    if (const auto* context = dynamic_cast<const ContextModel*>(model.get())) {
      // Its expectation and band at each shown value, judged in context as
      // on its arrival.
      PlotBand band;
      for (const ContextModel::JudgedRow& row : context->judge_rows(series.data(), p.x_min, p.last)) {
        band.ds.push_back(row.ds);
        band.yhat.push_back(row.verdict.explanation->expected);
        band.lower.push_back(row.verdict.explanation->lower);
        band.upper.push_back(row.verdict.explanation->upper);
        for (PlotSample& s : p.samples) {
          if (s.ds == row.ds && !std::isnan(s.y) && row.verdict.anomalous && !s.anomaly) {
            s.anomaly = true;
            s.why = *row.verdict.explanation;
            ++p.anomalies;
          }
        }
      }
      p.band = std::move(band);
    } else {
      for (PlotSample& s : p.samples) {
        if (std::isnan(s.y)) continue;
        s.anomaly = model->predict(Timestamp{s.ds}, s.y);
        p.anomalies += s.anomaly;
      }
      if (prophet) explain_from_forecast(p, *prophet);
    }
  } catch (const std::exception& e) {
    p.band.reset();
    p.x_max = p.last;
    for (PlotSample& s : p.samples) s.anomaly = false;
    p.anomalies = 0;
    p.note = std::string("the model could not be used: ") + e.what();
    p.model_failed = true;
  }
}

}  // namespace

PlotData gather_plot(const std::string& folder, double days, std::chrono::milliseconds lock_wait) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("no series folder at " + folder);
  const std::string data_path = file_names::data_path(folder);
  if (!is_regular_file(data_path)) throw std::runtime_error("no data file at " + data_path);

  SeriesLock lock(folder, lock_wait);
  const TavrixSeries series(folder);

  PlotData p;
  p.folder = folder;
  p.module = fs::path(folder).lexically_normal().filename().string();
  if (p.module.empty()) p.module = fs::path(folder).lexically_normal().parent_path().filename().string();
  const Value backend = series.get("backend");
  p.backend = backend.is_text() ? backend.as_text() : "";
  const Value last_fit = series.get("last_fit_time");
  if (last_fit.is_timestamp()) p.last_fit = last_fit.as_timestamp().ns;

  const frame::Frame& data = series.data();
  const frame::Column* y = data.find("y");
  if (y == nullptr) throw std::runtime_error("the data table of " + folder + " has no column y");
  // Time and value alone while sorting: a long history is mostly outside
  // the window.
  std::vector<std::pair<std::int64_t, double>> all;
  all.reserve(data.rows());
  for (std::size_t row = 0; row < data.rows(); ++row) {
    if (!data.ds_is_valid(row)) continue;
    all.emplace_back(data.ds()[row], y->is_valid(row) ? y->values[row] : std::nan(""));
  }
  if (all.empty()) {
    p.note = "no samples yet";
    return p;
  }
  // Rows stand in the order they arrived, which is nearly always time order.
  const auto by_time = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(all.begin(), all.end(), by_time)) std::stable_sort(all.begin(), all.end(), by_time);
  p.last = all.back().first;
  // The window ends at the newest sample, not now: a series that stopped
  // receiving still shows its last days. A shorter history fills the width.
  p.x_min =
      std::max(all.front().first, p.last - static_cast<std::int64_t>(days * static_cast<double>(k_ns_per_day)));
  p.x_max = p.last;
  for (const auto& [ds, value] : all) {
    if (ds >= p.x_min) p.samples.push_back({ds, value, false, std::nullopt});
  }
  if (p.x_min == p.last) p.x_min = p.last - k_ns_per_hour;  // one instant: give it some width
  // Missed samples show as gaps rather than as a straight line across them.
  const std::int64_t step = step_of(series).value_or(median_gap(p.samples));
  p.max_gap = step > 0 ? 3 * step : std::numeric_limits<std::int64_t>::max();
  judge(p, series);
  return p;
}

namespace {

// ---- drawing ----

std::string num(double v) { return fmt::format("{:.1f}", v); }

struct Scale {
  double lo, hi;    // data units
  double from, to;  // pixels
  // A value far outside the range is drawn just beyond the picture's edge,
  // never at a coordinate that is not a number.
  double operator()(double v) const { return from + std::clamp((v - lo) / (hi - lo), -1.0, 2.0) * (to - from); }
};

std::chrono::year_month_day civil_day(std::int64_t ns) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{floor_div(ns, k_ns_per_day)}}};
}

std::string day_text(std::int64_t ns) {
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto ymd = civil_day(ns);
  const std::chrono::weekday wd{std::chrono::sys_days{ymd}};
  return fmt::format("{} {} {}", weekdays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                     months[static_cast<unsigned>(ymd.month()) - 1]);
}

struct Tick {
  std::int64_t ns;
  std::string line1, line2;
};

// Ticks on whole hours or days of local time, about six to ten of them.
std::vector<Tick> time_ticks(std::int64_t from, std::int64_t to) {
  static constexpr std::int64_t minute = 60 * k_ns_per_second;
  static constexpr std::int64_t steps[] = {
      5 * minute,        10 * minute,       15 * minute,        30 * minute,       k_ns_per_hour,    2 * k_ns_per_hour,
      3 * k_ns_per_hour, 6 * k_ns_per_hour, 12 * k_ns_per_hour, k_ns_per_day,      2 * k_ns_per_day, 7 * k_ns_per_day,
      14 * k_ns_per_day, 28 * k_ns_per_day, 91 * k_ns_per_day,  364 * k_ns_per_day};
  std::int64_t step = steps[std::size(steps) - 1];
  for (const std::int64_t s : steps) {
    if ((to - from) / s <= 10) {
      step = s;
      break;
    }
  }
  const std::int64_t midnight = floor_div(from, k_ns_per_day) * k_ns_per_day;
  std::int64_t t = midnight + (floor_div(from - midnight - 1, step) + 1) * step;
  std::vector<Tick> ticks;
  std::int64_t shown_day = std::numeric_limits<std::int64_t>::min();
  for (; t <= to; t += step) {
    const std::int64_t day = floor_div(t, k_ns_per_day);
    if (step >= k_ns_per_day) {
      ticks.push_back({t, day_text(t), ""});
      continue;
    }
    const std::int64_t in_day = t - day * k_ns_per_day;
    // The date goes under the first tick of each day, so every tick's day is known.
    ticks.push_back({t, fmt::format("{:02}:{:02}", in_day / k_ns_per_hour, in_day % k_ns_per_hour / minute),
                     day != shown_day ? day_text(t) : ""});
    shown_day = day;
  }
  return ticks;
}

// Round steps (1, 2 or 5 times a power of ten), about five of them.
std::vector<double> value_ticks(double lo, double hi, int& decimals) {
  const double rough = (hi - lo) / 5;
  const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  const double norm = rough / magnitude;
  const double step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
  decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step))));
  std::vector<double> ticks;
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
    ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return ticks;
}

std::string value_label(double v, int decimals) {
  if (std::fabs(v) >= 1e7) return fmt::format("{:.3g}", v);
  return fmt::format("{:.{}f}", v, decimals);
}

// A stretch of values drawn as one line, in pixels.
using Run = std::vector<std::pair<double, double>>;

// The values as runs; a run ends at a missing value or a gap. With more
// samples than pixels each pixel column keeps only its lowest and highest
// value, which looks the same and keeps the file small.
std::vector<Run> value_runs(const PlotData& p, const Scale& x, const Scale& y) {
  const bool thin = p.samples.size() > 2 * static_cast<std::size_t>(k_right - k_left);
  std::vector<Run> runs;
  bool in_run = false;
  std::int64_t previous = 0;
  long column = std::numeric_limits<long>::min();
  double column_lo = 0, column_hi = 0;
  const auto flush_column = [&] {
    if (column == std::numeric_limits<long>::min()) return;
    runs.back().emplace_back(static_cast<double>(column), y(column_lo));
    if (column_hi != column_lo) runs.back().emplace_back(static_cast<double>(column), y(column_hi));
    column = std::numeric_limits<long>::min();
  };
  for (const PlotSample& s : p.samples) {
    if (!std::isfinite(s.y) || (in_run && s.ds - previous > p.max_gap)) {
      flush_column();
      in_run = false;
      if (!std::isfinite(s.y)) continue;
    }
    if (!in_run) runs.emplace_back();
    in_run = true;
    previous = s.ds;
    const double px = x(static_cast<double>(s.ds));
    if (!thin) {
      runs.back().emplace_back(px, y(s.y));
      continue;
    }
    const long c = std::lround(px);
    if (c != column) {
      flush_column();
      column = c;
      column_lo = column_hi = s.y;
    } else {
      column_lo = std::min(column_lo, s.y);
      column_hi = std::max(column_hi, s.y);
    }
  }
  flush_column();
  return runs;
}

void value_range(const PlotData& p, double& lo, double& hi) {
  // Values near the largest a double holds are taken at ±1e300: the range's
  // own arithmetic (hi - lo, its margins) would overflow on them.
  constexpr double k_limit = 1e300;
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  const auto take = [&](double v) {
    if (std::isfinite(v)) lo = std::min(lo, std::max(v, -k_limit)), hi = std::max(hi, std::min(v, k_limit));
  };
  for (const PlotSample& s : p.samples) take(s.y);
  if (p.band) {
    for (const double v : p.band->lower) take(v);
    for (const double v : p.band->upper) take(v);
  }
  if (!std::isfinite(lo)) lo = 0, hi = 1;
  if (hi - lo < 1e-9 * std::max(1.0, std::fabs(hi))) {
    const double pad = std::max(1.0, std::fabs(hi) * 0.1);
    lo -= pad, hi += pad;
  }
  const double pad = (hi - lo) * 0.06;
  lo -= pad, hi += pad;
}

struct LegendItem {
  std::string swatch;  // SVG drawn at (0,0), about 24 wide
  std::string label;
};

}  // namespace

std::string render_plot_svg(const PlotData& p) {
  std::ostringstream svg;
  svg << fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n",
      k_width, k_height);
  svg << fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>\n", k_width, k_height);

  const std::string title = "Series " + p.module + (p.backend.empty() ? "" : " \u2014 backend " + p.backend);
  svg << fmt::format(
      "<text class=\"title\" x=\"{}\" y=\"24\" font-size=\"17\" font-weight=\"bold\" fill=\"#222\">{}</text>\n", k_left,
      escape_markup(title));
  std::string subtitle = p.folder;
  if (!p.samples.empty()) {
    subtitle += " \u00b7 " + minute_text(Timestamp{p.samples.front().ds}) + " to " + minute_text(Timestamp{p.last});
  }
  if (p.model_id) {
    subtitle += " \u00b7 model " + p.model_id->substr(0, 8) + (p.model_time ? " of " + minute_text(*p.model_time) : "");
    if (p.note.empty()) subtitle += fmt::format(" \u00b7 {} anomal{}", p.anomalies, p.anomalies == 1 ? "y" : "ies");
  }
  if (!p.note.empty()) subtitle += " \u00b7 " + p.note;
  svg << fmt::format("<text class=\"subtitle\" x=\"{}\" y=\"44\" fill=\"#555\">{}</text>\n", k_left,
                     escape_markup(subtitle));

  if (p.samples.empty()) {
    svg << fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"16\" fill=\"#777\">no samples yet</text>\n",
        (k_left + k_right) / 2, (k_top + k_bottom) / 2);
    svg << "</svg>\n";
    return svg.str();
  }

  double lo, hi;
  value_range(p, lo, hi);
  const Scale x{static_cast<double>(p.x_min), static_cast<double>(p.x_max), k_left, k_right};
  const Scale y{lo, hi, k_bottom, k_top};

  svg << fmt::format(
      "<defs><clipPath id=\"plot-area\"><rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/></clipPath></defs>\n",
      k_left, k_top, k_right - k_left, k_bottom - k_top);

  // Forecast region first, so everything else is drawn over it.
  const bool forecast = p.band && p.x_max > p.last;
  if (forecast) {
    const double x0 = x(static_cast<double>(p.last));
    svg << fmt::format("<rect class=\"forecast\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#f1f1f1\"/>\n",
                       num(x0), k_top, num(k_right - x0), k_bottom - k_top);
    // At the foot of the region: the top is where "last fit" stands.
    svg << fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"11\" fill=\"#888\">forecast</text>\n",
        num((x0 + k_right) / 2), k_bottom - 6);
  }

  // Grid and axis labels.
  int decimals = 0;
  for (const double v : value_ticks(lo, hi, decimals)) {
    const double py = y(v);
    svg << fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#e3e3e3\"/>\n", k_left, num(py), k_right,
                       num(py));
    svg << fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" fill=\"#444\">{}</text>\n", k_left - 6, num(py + 4),
                       escape_markup(value_label(v, decimals)));
  }
  for (const Tick& t : time_ticks(p.x_min, p.x_max)) {
    const double px = x(static_cast<double>(t.ns));
    svg << fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#ececec\"/>\n", num(px), k_top,
                       k_bottom);
    svg << fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#888\"/>\n", num(px), k_bottom,
                       k_bottom + 4);
    // A label at either end is moved inwards as far as it would stick out.
    const auto label_x = [&](const std::string& text) {
      const double half = 3.5 * static_cast<double>(text.size());
      return num(std::clamp(px, half + 2, k_width - half - 2));
    };
    svg << fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#444\">{}</text>\n", label_x(t.line1),
                       k_bottom + 17, escape_markup(t.line1));
    if (!t.line2.empty()) {
      svg << fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#444\">{}</text>\n", label_x(t.line2),
                         k_bottom + 31, escape_markup(t.line2));
    }
  }
  svg << fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" font-size=\"11\" fill=\"#888\">local time</text>\n",
                     k_right, k_bottom + 45);
  svg << fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n", k_left,
                     k_top, k_right - k_left, k_bottom - k_top);

  svg << "<g clip-path=\"url(#plot-area)\">\n";
  if (p.band) {
    std::string upper, lower, centre;
    for (std::size_t i = 0; i < p.band->ds.size(); ++i) {
      const std::string px = num(x(static_cast<double>(p.band->ds[i])));
      if (std::isfinite(p.band->upper[i])) upper += px + "," + num(y(p.band->upper[i])) + " ";
      if (std::isfinite(p.band->yhat[i])) centre += px + "," + num(y(p.band->yhat[i])) + " ";
    }
    for (std::size_t i = p.band->ds.size(); i-- > 0;) {
      if (std::isfinite(p.band->lower[i])) {
        lower += num(x(static_cast<double>(p.band->ds[i]))) + "," + num(y(p.band->lower[i])) + " ";
      }
    }
    if (!upper.empty() && !lower.empty()) {
      svg << "<polygon class=\"band\" fill=\"#7fbf7f\" fill-opacity=\"0.3\" stroke=\"none\" points=\"" << upper << lower
          << "\"/>\n";
    }
    svg << "<polyline class=\"expected\" fill=\"none\" stroke=\"#2e7d32\" stroke-width=\"1.3\" "
           "stroke-dasharray=\"5,3\" "
           "points=\""
        << centre << "\"/>\n";
  }
  // A lone value between gaps has no line to sit on: it gets a dot.
  std::string path;
  for (const Run& run : value_runs(p, x, y)) {
    if (run.size() == 1) {
      svg << fmt::format("<circle class=\"value-point\" cx=\"{}\" cy=\"{}\" r=\"2\" fill=\"#1f5fa8\"/>\n",
                         num(run.front().first), num(run.front().second));
      continue;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      path += fmt::format("{}{},{}", i == 0 ? "M" : "L", num(run[i].first), num(run[i].second));
    }
  }
  svg << "<path class=\"values\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.4\" stroke-linejoin=\"round\" d=\""
      << path << "\"/>\n";
  svg << "</g>\n";

  const bool fit_shown = p.last_fit && *p.last_fit >= p.x_min && *p.last_fit <= p.x_max;
  if (fit_shown) {
    const double px = x(static_cast<double>(*p.last_fit));
    svg << fmt::format(
        "<line class=\"last-fit\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#7b3fa0\" stroke-width=\"1.3\" "
        "stroke-dasharray=\"6,4\"/>\n",
        num(px), k_top, k_bottom);
    const bool room_right = px + 50 < k_right;
    svg << fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"{}\" font-size=\"11\" fill=\"#7b3fa0\">last fit</text>\n",
                       num(room_right ? px + 4 : px - 4), k_top + 14, room_right ? "start" : "end");
  }
  // Many markers of full size would hide the line they mark.
  const double marker = p.anomalies > 60 ? 2.5 : 4.5;
  for (const PlotSample& s : p.samples) {
    if (!s.anomaly) continue;
    const double py = std::isfinite(s.y) ? y(s.y) : (s.y > 0 ? k_top : k_bottom);
    svg << fmt::format(
        "<circle class=\"anomaly\" cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"#d62728\" stroke=\"#ffffff\" "
        "stroke-width=\"{}\"><title>{} {}</title></circle>\n",
        num(x(static_cast<double>(s.ds))), num(py), marker, marker / 4, escape_markup(Timestamp{s.ds}.to_text()),
        fmt::format("{}", s.y));
  }

  // The legend names only what the picture shows.
  std::vector<LegendItem> legend;
  legend.push_back(
      {"<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#1f5fa8\" stroke-width=\"2\"/>", "recorded value"});
  if (p.band) {
    legend.push_back(
        {"<line x1=\"0\" y1=\"0\" x2=\"24\" y2=\"0\" stroke=\"#2e7d32\" stroke-width=\"1.3\" "
         "stroke-dasharray=\"5,3\"/>",
         "expected value"});
    legend.push_back(
        {"<rect x=\"0\" y=\"-6\" width=\"24\" height=\"12\" fill=\"#7fbf7f\" fill-opacity=\"0.3\"/>", "normal range"});
  }
  if (p.note.empty() && p.model_id) {
    legend.push_back({"<circle class=\"legend-anomaly\" cx=\"12\" cy=\"0\" r=\"4.5\" fill=\"#d62728\"/>", "anomaly"});
  }
  if (fit_shown) {
    legend.push_back(
        {"<line x1=\"12\" y1=\"-8\" x2=\"12\" y2=\"8\" stroke=\"#7b3fa0\" stroke-width=\"1.3\" "
         "stroke-dasharray=\"4,3\"/>",
         "last model fit"});
  }
  if (forecast) {
    legend.push_back(
        {"<rect x=\"0\" y=\"-6\" width=\"24\" height=\"12\" fill=\"#f1f1f1\" stroke=\"#ccc\"/>", "forecast"});
  }
  svg << fmt::format("<g class=\"legend\" transform=\"translate({},{})\">\n", k_left, k_height - 14);
  double lx = 0;
  for (const LegendItem& item : legend) {
    svg << fmt::format("<g transform=\"translate({},0)\">{}<text x=\"30\" y=\"4\" fill=\"#333\">{}</text></g>\n",
                       num(lx), item.swatch, escape_markup(item.label));
    // DejaVu Sans at 12px averages about 7 pixels a character.
    lx += 30 + 7.0 * static_cast<double>(item.label.size()) + 22;
  }
  svg << "</g>\n</svg>\n";
  return svg.str();
}


}  // namespace virn::views
