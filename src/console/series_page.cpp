/*
 * Builds the page of one series as a single HTML string from two sources: the folder, which is
 * read here, and the database rows, which the caller has already fetched. series_html gathers the
 * plot once and uses the same data for the picture and for the anomaly table. It then inspects the
 * folder for the status table and passes the model id found there on to the model table, which
 * marks that model as best. A failure to gather the plot, read the settings or list the models
 * becomes a note in its own section, so the other sections still appear.
 */
#include "console/series_page.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "console/html_text.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "views/series_plot.hpp"
#include "views/series_status.hpp"
#include "views/view_text.hpp"

namespace virn::console {
namespace {

namespace fs = std::filesystem;

// A page waits this long for a writer (one row) to leave the folder; a fit
// holds it much longer, and then the page says so rather than hang.
constexpr std::chrono::milliseconds k_lock_wait{2'000};

// The same week as `virn-series plot` shows by default.
constexpr double k_plot_days = 7;

// Six significant digits: enough to compare a value with its band at a
// glance; `virn-series explain` gives every digit.
std::string number(double v) { return std::isfinite(v) ? escape(fmt::format("{:.6g}", v)) : "-"; }

// Cuts the text to 19 characters, the length of a date and time to the second such as 2024-05-01
// 12:34:56. A shorter text passes whole, since substr from 0 does not throw.
std::string opt_time(const std::optional<Timestamp>& t) { return t ? escape(t->to_text().substr(0, 19)) : "-"; }

// A note in the plot data takes precedence: it is shown in place of the table and the samples are
// not looked at.
std::string anomalies_html(const views::PlotData& plot) {
  std::string out = "<h2>Anomalies in the plot</h2>\n";
  if (!plot.note.empty()) return out + "<p class=\"muted\">" + escape(plot.note) + "</p>\n";
  // These pointers refer into plot.samples, so they hold only while that vector stays unchanged,
  // as it does during this call.
  std::vector<const views::PlotSample*> found;
  for (const views::PlotSample& s : plot.samples) {
    if (s.anomaly) found.push_back(&s);
  }
  if (found.empty()) return out + "<p class=\"muted\">The model judges no value shown anomalous.</p>\n";
  // This relies on the samples being in ascending time, and it must precede the loop below, whose
  // cap keeps the front of the list.
  std::reverse(found.begin(), found.end());  // newest first
  out +=
      "<div class=\"scroll\"><table id=\"anomalies\">\n<tr><th>Time</th><th class=\"num\">Value</th>"
      "<th class=\"num\">Expected</th><th class=\"num\">Normal range</th><th class=\"num\">Score</th>"
      "<th class=\"num\">Threshold</th><th>Reason</th></tr>\n";
  for (std::size_t i = 0; i < found.size() && i < k_anomalies_shown; ++i) {
    const views::PlotSample& s = *found[i];
    if (s.why) {
      out += fmt::format(
          "<tr class=\"anomaly\"><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
          "<td class=\"num\">{} to {}</td><td class=\"num\">{}</td><td class=\"num\">{}</td><td>{}</td></tr>\n",
          escape(Timestamp{s.ds}.to_text()), number(s.y), number(s.why->expected), number(s.why->lower),
          number(s.why->upper), number(s.why->score), number(s.why->threshold), escape(s.why->cause));
    } else {
      // The colspan of 5 stands for the five columns after Time and Value, so the row still fills
      // all seven.
      out += fmt::format(
          "<tr class=\"anomaly\"><td>{}</td><td class=\"num\">{}</td><td colspan=\"5\" class=\"muted\">"
          "the {} backend gives no reasons</td></tr>\n",
          escape(Timestamp{s.ds}.to_text()), number(s.y), escape(plot.backend));
    }
  }
  out += "</table></div>\n";
  // With 120 anomalies the table holds 50 rows and this line reads "The newest 50 of 120"; with
  // exactly 50 nothing was left out and it is omitted.
  if (found.size() > k_anomalies_shown) {
    out += fmt::format("<p class=\"muted\">The newest {} of {}.</p>\n", k_anomalies_shown, found.size());
  }
  return out;
}

std::string status_html(const views::SeriesStatus& s, Timestamp now) {
  std::string flags;
  // A flag's text serves both as its label and as the end of its CSS class, so renaming a flag
  // also changes the class a style must match.
  for (const std::string& f : s.flags()) flags += "<span class=\"flag flag-" + escape(f) + "\">" + escape(f) + "</span>";
  std::string out = "<h2>Status</h2>\n<div class=\"scroll\"><table id=\"status\">\n";
  // The value goes in as markup, unescaped, because the flags row passes spans; callers must
  // escape any plain text themselves.
  const auto row = [&](std::string_view name, const std::string& html) {
    out += fmt::format("<tr><th>{}</th><td class=\"text\">{}</td></tr>\n", name, html);
  };
  row("Rows", s.rows ? std::to_string(*s.rows) : "-");
  row("First sample", opt_time(s.first));
  row("Last sample", opt_time(s.last) + (s.last ? " (" + escape(views::age_text(now - *s.last)) + " ago)" : ""));
  row("Last value", s.last_value ? number(*s.last_value) : "-");
  row("Backend", escape(s.backend.value_or("-")));
  row("Best model", escape(s.model_id.value_or("-")) +
                        (s.model_time ? " of " + opt_time(s.model_time) + " (" +
                                            escape(views::age_text(now - *s.model_time)) + " old)"
                                      : ""));
  row("Last fit", opt_time(s.last_fit));
  row("Flags", flags.empty() ? "-" : flags);
  for (const std::string& p : s.problems) row("Unreadable", escape(p));
  if (s.unwritable) row("Unwritable", escape(*s.unwritable));
  out += "</table></div>\n";
  return out;
}

std::string settings_html(const std::string& folder) {
  std::string out = "<h2>Settings</h2>\n";
  const std::string path = file_names::config_path(folder);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined gives false and reads
  // as no settings file.
  if (!fs::is_regular_file(path, ec)) return out + "<p class=\"muted\">No settings file.</p>\n";
  Record config;
  try {
    config = settings_codec::read_file(path);
  } catch (const std::exception& e) {
    return out + "<p class=\"note\">" + escape(e.what()) + "</p>\n";
  }
  // The table is opened only after the read has succeeded, so the early returns above leave no
  // unclosed tag.
  out += "<div class=\"scroll\"><table id=\"settings\">\n";
  for (const auto& [name, value] : config) {
    out += "<tr><th>" + escape(name) + "</th><td class=\"text\">" + escape(settings_codec::encode_value(value)) +
           "</td></tr>\n";
  }
  return out + "</table></div>\n";
}

// Works in two passes over the same list: the first collects the model files, the second attaches
// the side files to them.
std::string models_html(const std::string& folder, const std::optional<std::string>& best) {
  std::string out = "<h2>Models</h2>\n";
  std::optional<std::vector<std::string>> files;
  try {
    files = file_names::list_model_files(folder);
  } catch (const std::exception& e) {
    return out + "<p class=\"note\">" + escape(e.what()) + "</p>\n";
  }
  struct ModelLine {
    std::string id;
    std::optional<Timestamp> time;
    std::string rmse;
    std::vector<std::string> side_files;
  };
  std::vector<ModelLine> models;
  // The paths must begin with exactly this text, because both loops cut it off by length without
  // comparing it.
  const std::string prefix = folder + "/" + std::string(file_names::k_model_prefix);
  for (const std::string& path : files.value_or(std::vector<std::string>{})) {
    const std::string rest = path.substr(prefix.size());
    if (file_names::is_model_id(rest)) {
      ModelLine m{rest, std::nullopt, "-", {}};
      // Caught per model, so an unreadable file keeps its row, with the error in the RMSE column,
      // and the other models are still read.
      try {
        const Record info = settings_codec::read_file(path);
        if (const Value t = info.get("time"); t.is_timestamp()) m.time = t.as_timestamp();
        if (const Value r = info.get("rmse"); is_set(r)) m.rmse = settings_codec::encode_value(r);
      } catch (const std::exception& e) {
        m.rmse = std::string("unreadable: ") + e.what();
      }
      models.push_back(std::move(m));
    }
  }
  // A separate pass, since a side file may be listed before its model. With a model id "A1", the
  // rest "A1.x" is shown as ".x" beside it, while "A1" itself is the model file and is skipped.
  for (const std::string& path : files.value_or(std::vector<std::string>{})) {
    const std::string rest = path.substr(prefix.size());
    for (ModelLine& m : models) {
      if (rest != m.id && rest.starts_with(m.id)) m.side_files.push_back(rest.substr(m.id.size()));
    }
  }
  // Side files alone do not count: without a model to attach to they appear nowhere.
  if (models.empty()) return out + "<p class=\"muted\">No model files.</p>\n";
  // Newest fit first. A model without a time takes the default Timestamp as its key, so two such
  // models compare equal and the ordering stays valid for std::sort.
  std::sort(models.begin(), models.end(), [](const ModelLine& a, const ModelLine& b) {
    return a.time.value_or(Timestamp{}).ns > b.time.value_or(Timestamp{}).ns;
  });
  out +=
      "<div class=\"scroll\"><table id=\"models\">\n<tr><th>Model</th><th>Fitted</th><th class=\"num\">RMSE</th>"
      "<th>Side files</th></tr>\n";
  for (const ModelLine& m : models) {
    std::string side;
    for (const std::string& s : m.side_files) side += (side.empty() ? "" : " ") + s;
    out += fmt::format("<tr><td>{}{}</td><td>{}</td><td class=\"num\">{}</td><td>{}</td></tr>\n", escape(m.id),
                       best && *best == m.id ? " <strong>(best)</strong>" : "", opt_time(m.time), escape(m.rmse),
                       side.empty() ? "-" : escape(side));
  }
  return out + "</table></div>\n";
}

std::string events_html(const SeriesPageData& data) {
  std::string out = "<h2>Events</h2>\n";
  // Checked before the empty list, so that a failed read is not reported as a module without
  // events.
  if (data.database_error) {
    return out + "<p class=\"note\">The database could not be read: " + escape(*data.database_error) + "</p>\n";
  }
  if (data.events.empty()) return out + "<p class=\"muted\">No event for this module.</p>\n";
  out +=
      "<div class=\"scroll\"><table id=\"events\">\n<tr><th>Time</th><th>Agent</th><th>Event</th></tr>\n";
  for (const EventRow& e : data.events) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td class=\"text\">{}</td></tr>\n", escape(e.time.to_text()),
                       escape(e.agent_name.empty() ? std::to_string(e.agent_id) : e.agent_name), escape(e.text));
  }
  out += "</table></div>\n";
  // The total is unknown here, so a full list is taken as a sign that older events may exist;
  // exactly 50 events also show this line. It relies on the caller fetching at most
  // k_events_shown.
  if (data.events.size() == static_cast<std::size_t>(k_events_shown)) {
    out += fmt::format("<p class=\"muted\">The latest {}.</p>\n", k_events_shown);
  }
  return out;
}

}  // namespace

std::optional<std::string> series_html(const std::string& folder, const std::string& module_id,
                                       const SeriesPageData& data, Timestamp now, int refresh_seconds) {
  std::error_code ec;
  // Checked before any output is built; a path that cannot be examined also yields no page.
  if (!fs::is_directory(folder, ec)) return std::nullopt;

  const std::string name = data.module ? data.module->name : std::string();
  std::string out = page_head("VIRN series " + module_id + (name.empty() ? "" : " \u2014 " + name), refresh_seconds);
  out += "<nav><a href=\"/\">\u2190 all series</a></nav>\n";
  out += "<h1>Series " + escape(module_id) + (name.empty() ? "" : " <span class=\"module-name\">" + escape(name) + "</span>") +
         "</h1>\n";
  if (data.module) {
    out += fmt::format("<p class=\"muted\">Agent {} ({})</p>\n", escape(data.module->agent_name), data.module->agent_id);
  } else if (!data.database_error) {
    // Said only when the database answered, since after a failed read a missing module proves
    // nothing.
    out += "<p class=\"muted\">The host has no module with this id.</p>\n";
  }

  out += "<div class=\"plot\" id=\"plot\">\n";
  // Declared outside the try so the anomaly table can use it. If gathering succeeds but drawing
  // throws, it is already set, and the table still follows the note.
  std::optional<views::PlotData> plot;
  try {
    plot = views::gather_plot(folder, k_plot_days, k_lock_wait);
    out += views::render_plot_svg(*plot);
  } catch (const SeriesLockTimeout&) {
    out += "<p class=\"note\">The series is being worked on (a fit holds it); the plot shows at the next refresh.</p>\n";
  } catch (const std::exception& e) {
    out += "<p class=\"note\">No plot: " + escape(e.what()) + "</p>\n";
  }
  out += "</div>\n";
  if (plot) out += anomalies_html(*plot);

  // The owner of the parent directory is passed in for the inspection to use. The result is kept
  // because the model table below needs its model_id.
  const views::SeriesStatus status = views::inspect(folder, now, views::directory_owner(fs::path(folder).parent_path()),
                                                    k_lock_wait);
  out += status_html(status, now);
  out += events_html(data);
  out += settings_html(folder);
  out += models_html(folder, status.model_id);
  out += fmt::format("<p class=\"muted\">Read at {}; this page refreshes every {} s.</p>\n",
                     escape(now.to_text().substr(0, 19)), refresh_seconds);
  out += page_foot();
  return out;
}

}  // namespace virn::console
