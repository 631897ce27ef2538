/*
 * Renders the console's start page from one index snapshot. The request's query is first reduced
 * to known values by parse_overview_query. Then overview_html joins each series with its module
 * and last event, counts, filters, sorts and cuts out one page of rows. The links and the form
 * write the same query parameters that the parser reads, so the view's state lives in the URL
 * alone. The lines point into the snapshot, which must stay alive and unchanged during the call.
 */
#include "console/overview_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "console/html_text.hpp"
#include "util/number_text.hpp"
#include "views/view_text.hpp"

namespace virn::console {
namespace {

// Describes one column's heading. The key goes into the heading's link and comes back as the sort
// parameter, where key_of looks for it.
struct Column {
  std::string_view key;    // the sort key; empty: not sortable
  std::string_view title;
  bool numeric;            // right-aligned
};

// The order must match the cells of the row format in overview_html, and the number of columns
// must match the colspan of its empty row. A key without a branch in key_of would leave the lines
// unsorted.
constexpr std::array<Column, 11> k_columns{{
    {"module", "Module", true},
    {"name", "Name", false},
    {"agent", "Agent", false},
    {"backend", "Backend", false},
    {"rows", "Rows", true},
    {"value", "Last value", true},
    {"verdict", "Verdict", false},
    {"last", "Last sample", false},
    {"event", "Last event", false},
    {"model_age", "Model age", true},
    {"flags", "Flags", false},
}};

// The flags that the filter offers and the parser accepts. The first, "anomalous", is compared
// with the verdict in matches; the others are looked up among the line's flags.
constexpr std::array<std::string_view, 7> k_flags{"anomalous", "no-model", "stale",   "set-aside",
                                                  "unreadable", "unwritable", "locked"};

// One series as the page shows it, with what the database adds.
struct Line {
  // Borrowed from the snapshot, like module below; a Line can be copied freely but must not
  // outlive it.
  const IndexedSeries* series;
  const ModuleInfo* module;  // null when the host has no such module
  std::optional<Timestamp> last_event;
  std::vector<std::string> flags;
};

// The flags at `now`: staleness grows with time while the folder stays
// as it was read.
std::vector<std::string> flags_at(const views::SeriesStatus& status, Timestamp now) {
  std::vector<std::string> flags = status.flags();
  // The stored flag reflects an earlier moment, so it is dropped and decided anew for now.
  std::erase(flags, "stale");
  if (status.stale_at(now)) {
    const auto after_model = std::find(flags.begin(), flags.end(), "no-model");
    // Keeps a fixed place for the flag, so equal sets of flags read and sort alike: no-model,
    // locked becomes no-model, stale, locked, while locked alone becomes stale, locked.
    flags.insert(after_model == flags.end() ? flags.begin() : after_model + 1, "stale");
  }
  return flags;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char. It
  // works on single bytes, so letters that take several bytes in UTF-8 are not folded.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view haystack, const std::string& needle_lower) {
  // Only the haystack is lowered here; the needle must come in lower case already, which saves
  // lowering it again for each line.
  return lower(haystack).find(needle_lower) != std::string::npos;
}

bool matches(const Line& line, const OverviewQuery& query, const std::string& text_lower) {
  // Flag and text must both match; an empty one lets the line through.
  if (!query.flag.empty()) {
    if (query.flag == "anomalous") {
      if (line.series->verdict != "anomalous") return false;
    } else if (std::find(line.flags.begin(), line.flags.end(), query.flag) == line.flags.end()) {
      return false;
    }
  }
  if (text_lower.empty()) return true;
  const views::SeriesStatus& s = line.series->status;
  return s.module.find(text_lower) != std::string::npos || (s.backend && contains(*s.backend, text_lower)) ||
         (line.module && (contains(line.module->name, text_lower) || contains(line.module->agent_name, text_lower)));
}

// -1, 0 or 1; a missing value sorts after every present one in either order,
// which the caller keeps apart from the order's flip.
template <typename T>
int compare(const std::optional<T>& a, const std::optional<T>& b) {
  // A missing value gives 0, "no decision here", so the caller goes on to the next field of the
  // key.
  if (!a || !b) return 0;
  return *a < *b ? -1 : *b < *a ? 1 : 0;
}

// The line's value for a sort key, as something comparable; none when it has
// none.
struct Key {
  // For a given sort, key_of fills at most one of the three fields, and the same one for each
  // line. That is why the sort can compare them one after the other.
  std::optional<double> number;
  std::optional<std::string> text;
  std::optional<std::int64_t> time;
};

Key key_of(const Line& line, std::string_view sort, Timestamp now) {
  const views::SeriesStatus& s = line.series->status;
  Key k;
  if (sort == "module") {
    k.number = static_cast<double>(line.series->module_id);
  } else if (sort == "name") {
    if (line.module) k.text = lower(line.module->name);
  } else if (sort == "agent") {
    if (line.module) k.text = lower(line.module->agent_name);
  } else if (sort == "backend") {
    k.text = s.backend;
  } else if (sort == "rows") {
    if (s.rows) k.number = static_cast<double>(*s.rows);
  } else if (sort == "value") {
    // NaN is neither less nor greater than any number, which would break the ordering that the
    // sort needs, so it counts as missing.
    if (s.last_value && !std::isnan(*s.last_value)) k.number = *s.last_value;
  } else if (sort == "verdict") {
    if (!line.series->verdict.empty()) k.text = line.series->verdict;
  } else if (sort == "last") {
    if (s.last) k.time = s.last->ns;
  } else if (sort == "event") {
    if (line.last_event) k.time = line.last_event->ns;
  } else if (sort == "model_age") {
    // This is an age, not a time: ascending order puts the newest model first.
    if (s.model_time) k.time = now.ns - s.model_time->ns;
  } else if (sort == "flags") {
    std::string joined;
    // Lines with the same flags get the same text and end up next to each other. No flags at all
    // leave the key empty, which sorts last.
    for (const std::string& f : line.flags) joined += f + ",";
    if (!joined.empty()) k.text = joined;
  }
  return k;
}

bool has_value(const Key& k) { return k.number || k.text || k.time; }

std::string number_cell(std::optional<double> value) {
  if (!value) return "-";
  return escape(format_double(*value));
}

std::string flags_html(const std::vector<std::string>& flags) {
  if (flags.empty()) return "-";
  std::string out;
  // The flag's text also completes the class name that the stylesheet colours.
  for (const std::string& f : flags) out += "<span class=\"flag flag-" + escape(f) + "\">" + escape(f) + "</span>";
  return out;
}

std::string time_cell(const std::optional<Timestamp>& t, Timestamp now) {
  if (!t) return "-";
  return escape(views::minute_text(*t)) + " <span class=\"muted\">(" + escape(views::age_text(now - *t)) + ")</span>";
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs query_pairs(const OverviewQuery& q, std::size_t page) {
  // Defaults are given as empty values, which query_href leaves out, so the plain view has a short
  // link. The names must be those that parse_overview_query reads.
  return {{"sort", q.sort == "module" ? "" : q.sort},
          {"order", q.descending ? "desc" : ""},
          {"q", q.text},
          {"flag", q.flag},
          {"page", page > 1 ? std::to_string(page) : ""}};
}

std::string servers_html(const IndexSnapshot& index, const std::string& server_name) {
  std::string out = "<h2>Servers</h2>\n";
  if (index.servers.empty()) {
    out += "<p class=\"muted\">No VIRN server row in the database";
    out += index.database_error ? " (the database could not be read)" : "";
    out += ".</p>\n";
    return out;
  }
  out +=
      "<div class=\"scroll\"><table id=\"servers\">\n<tr><th>Name</th><th>Status</th><th>Keepalive</th>"
      "<th class=\"num\">Keepalive age</th><th class=\"num\">Period</th><th class=\"num\">Consumers</th>"
      "<th class=\"num\">Queued</th><th>Version</th></tr>\n";
  // With a period of 60 an age from -180 to 180 seconds is fresh and 181 is late. Negative ages
  // are allowed for, since the writer's clock may be ahead of the database's.
  for (const ServerRow& s : index.servers) {
    // The keepalive is the writing host's local time; its age by the
    // database's clock is only a hint when hosts' zones differ.
    const bool fresh = s.age_seconds && *s.age_seconds <= 3 * s.period && *s.age_seconds >= -3 * s.period;
    // A missing age is never fresh, so a server with status 1 then shows "up, keepalive late". Any
    // status but 1 shows "down", whatever the age.
    out += fmt::format(
        "<tr><td>{}{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}s</td>"
        "<td class=\"num\">{}</td><td class=\"num\">{}</td><td>{}</td></tr>\n",
        escape(s.name), s.name == server_name ? " <span class=\"muted\">(this server)</span>" : "",
        s.status == 1 ? (fresh ? "up" : "up, keepalive late") : "down", escape(s.keepalive),
        s.age_seconds ? escape(views::age_text(std::chrono::seconds(*s.age_seconds))) : "-", s.period, s.threads,
        s.queued_modules, escape(s.version));
  }
  out += "</table></div>\n";
  return out;
}

}  // namespace

OverviewQuery parse_overview_query(const HttpRequest& request) {
  OverviewQuery q;
  const std::string sort = request.query_value("sort");
  // An unknown or missing sort leaves the default of OverviewQuery in place, so the rest of the
  // page meets only known keys.
  if (std::any_of(k_columns.begin(), k_columns.end(), [&](const Column& c) { return c.key == sort; })) q.sort = sort;
  q.descending = request.query_value("order") == "desc";
  q.text = request.query_value("q");
  // The text is repeated in the links of the page, so its length, counted in bytes, is bounded.
  if (q.text.size() > 200) q.text.resize(200);
  const std::string flag = request.query_value("flag");
  if (std::find(k_flags.begin(), k_flags.end(), flag) != k_flags.end()) q.flag = flag;
  const std::string page = request.query_value("page");
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), n);
  // The whole text must be a number of at least 1: "2x", "0", "-1", an empty text and a number too
  // large for size_t keep the default page. The upper end is settled in overview_html, where the
  // number of pages is known.
  if (error == std::errc() && end == page.data() + page.size() && n >= 1) q.page = n;
  return q;
}

std::string overview_html(const IndexSnapshot& index, const OverviewQuery& query, Timestamp now,
                          const std::string& server_name, int refresh_seconds) {
  std::vector<Line> lines;
  lines.reserve(index.series.size());
  const std::string text_lower = lower(query.text);
  // Counted over the whole index, before the filter, so the summary does not change with the
  // query.
  std::size_t with_model = 0, stale = 0, anomalous = 0, troubled = 0, unjudged = 0;
  for (const auto& entry : index.series) {
    Line line{entry.get(), nullptr, std::nullopt, flags_at(entry->status, now)};
    // Both maps are dereferenced without a check, so the snapshot must point to maps, if only
    // empty ones.
    if (const auto m = index.modules->find(entry->module_id); m != index.modules->end()) line.module = &m->second;
    if (const auto e = index.last_events->find(entry->module_id); e != index.last_events->end()) {
      line.last_event = e->second;
    }
    with_model += entry->status.has_model;
    stale += entry->status.stale_at(now);
    anomalous += entry->verdict == "anomalous";
    // Series with a model whose verdict has not been read yet; they account for the note about the
    // next reading.
    unjudged += entry->status.has_model && !entry->verdict_read;
    // A series with several of these troubles counts once.
    troubled += entry->status.set_aside || entry->status.unreadable() || entry->status.unwritable.has_value();
    if (matches(line, query, text_lower)) lines.push_back(std::move(line));
  }

  // Ascending module order skips the sort and relies on index.series being in that order already.
  if (query.sort != "module" || query.descending) {
    // Each key is built once, not at each comparison. The pointers refer into lines, which must
    // not change until the sorted copy is complete.
    std::vector<std::pair<Key, const Line*>> keyed;
    keyed.reserve(lines.size());
    for (const Line& l : lines) keyed.emplace_back(key_of(l, query.sort, now), &l);
    // Equal keys keep the order they have in the index. Descending order flips the comparison
    // instead of reversing the result, so that this holds in both directions.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      const bool a_has = has_value(a.first), b_has = has_value(b.first);
      if (a_has != b_has) return a_has;  // missing values last, in either order
      if (!a_has) return false;
      int c = compare(a.first.number, b.first.number);
      if (c == 0) c = compare(a.first.text, b.first.text);
      if (c == 0) c = compare(a.first.time, b.first.time);
      if (query.descending) c = -c;
      return c < 0;
    });
    std::vector<Line> sorted;
    sorted.reserve(lines.size());
    for (const auto& [key, line] : keyed) sorted.push_back(*line);
    lines = std::move(sorted);
  }

  // Rounds up: at 100 rows a page, 201 lines would make 3 pages. An empty result still has one
  // page, so the page number below is at least 1.
  const std::size_t pages = std::max<std::size_t>(1, (lines.size() + k_rows_per_page - 1) / k_rows_per_page);
  // A page beyond the end, such as an old link after the list has shrunk, shows the last one. Page
  // 0 would make the subtraction below wrap around, which the parser's lower bound prevents.
  const std::size_t page = std::min(query.page, pages);
  const std::size_t from = (page - 1) * k_rows_per_page;
  const std::size_t to = std::min(lines.size(), from + k_rows_per_page);

  // The server's name goes in raw here because page_head escapes its title; the heading below has
  // to escape it itself.
  std::string out = page_head("VIRN \u2014 " + server_name, refresh_seconds);
  out += "<h1>VIRN <span class=\"muted\">" + escape(server_name) + "</span></h1>\n";
  out += servers_html(index, server_name);
  if (index.database_error) {
    out += "<p class=\"note\">The database could not be read: " + escape(*index.database_error) +
           ". Names and events are as last read.</p>\n";
  }
  if (index.folder_error) out += "<p class=\"note\">" + escape(*index.folder_error) + "</p>\n";
  // While the first reading is under way this note alone is shown, as missing verdicts are then to
  // be expected.
  if (!index.complete) {
    out += fmt::format("<p class=\"note\">Reading the series folders: {} so far.</p>\n", index.series.size());
  } else if (unjudged > 0) {
    out += fmt::format("<p class=\"note\">The verdicts of {} series follow at the next reading.</p>\n", unjudged);
  }

  out += fmt::format(
      "<h2>Series</h2>\n<p id=\"summary\">{} series: {} with a model, {} stale, {} anomalous at their last value, "
      "{} set aside, unreadable or unwritable.</p>\n",
      index.series.size(), with_model, stale, anomalous, troubled);

  // The filter: a plain form, its sort kept in hidden fields.
  out += "<form class=\"filter\" method=\"get\" action=\"/\">\n";
  out += "<input type=\"search\" name=\"q\" placeholder=\"module, name, agent, backend\" value=\"" +
         escape(query.text) + "\" aria-label=\"filter text\">\n<select name=\"flag\" aria-label=\"flag\">";
  out += std::string("<option value=\"\"") + (query.flag.empty() ? " selected" : "") + ">any flag</option>";
  for (const std::string_view f : k_flags) {
    out += fmt::format("<option value=\"{0}\"{1}>{0}</option>", f, query.flag == f ? " selected" : "");
  }
  out += "</select>\n";
  // Submitting a GET form replaces the query with the form's fields, so sort and order would be
  // lost without these. The page number is left out on purpose: a new filter starts at page 1.
  if (query.sort != "module") out += "<input type=\"hidden\" name=\"sort\" value=\"" + escape(query.sort) + "\">";
  if (query.descending) out += "<input type=\"hidden\" name=\"order\" value=\"desc\">";
  out += "<button type=\"submit\">Filter</button>";
  if (!query.text.empty() || !query.flag.empty()) out += " <a href=\"/\">clear</a>";
  out += "\n</form>\n";

  out += "<div class=\"scroll\"><table id=\"series\">\n<tr>";
  for (const Column& c : k_columns) {
    // Starts from the current query so that the link keeps text and flag while it changes the
    // sort.
    OverviewQuery next = query;
    next.sort = std::string(c.key);
    // A second click on the sorted column turns its order around.
    next.descending = query.sort == c.key && !query.descending;
    // The arrow shows the current order, whereas the link leads to the next one: on a column
    // sorted ascending it points up and the click gives descending. Another column starts
    // ascending.
    const std::string arrow = query.sort == c.key ? (query.descending ? " \u25BC" : " \u25B2") : "";
    // The link goes to page 1, as the old page number means nothing in a new order. query_href has
    // already escaped its result.
    out += fmt::format("<th{}><a href=\"/{}\">{}{}</a></th>", c.numeric ? " class=\"num\"" : "",
                       query_href(query_pairs(next, 1)), c.title, arrow);
  }
  out += "</tr>\n";
  for (std::size_t i = from; i < to; ++i) {
    const Line& line = lines[i];
    const views::SeriesStatus& s = line.series->status;
    const std::string id = std::to_string(line.series->module_id);
    // The placeholders are numbered because the id is used three times, so a new argument in the
    // middle shifts the numbers after it. A series without a verdict gets the class verdict-none,
    // for which the stylesheet has no rule.
    out += fmt::format(
        "<tr data-module=\"{0}\"><td class=\"num\"><a href=\"/series/{0}\">{0}</a></td><td class=\"text\">{1}</td>"
        "<td>{2}</td><td>{3}</td><td class=\"num\">{4}</td><td class=\"num\">{5}</td>"
        "<td class=\"verdict-{6}\">{7}</td><td>{8}</td><td>{9}</td><td class=\"num\">{10}</td><td>{11}</td></tr>\n",
        id, line.module ? escape(line.module->name) : "<span class=\"muted\">not in the database</span>",
        line.module ? escape(line.module->agent_name) : "-", escape(s.backend.value_or("-")),
        s.rows ? std::to_string(*s.rows) : "-", number_cell(s.last_value),
        line.series->verdict.empty() ? "none" : line.series->verdict,
        line.series->verdict.empty() ? "-" : line.series->verdict, time_cell(s.last, now),
        time_cell(line.last_event, now), s.model_time ? escape(views::age_text(now - *s.model_time)) : "-",
        flags_html(line.flags));
  }
  if (lines.empty()) out += "<tr><td colspan=\"11\" class=\"muted\">No series matches.</td></tr>\n";
  out += "</table></div>\n";

  out += "<p class=\"pager\">";
  // The links back appear only after the first page and those forward only before the last, and
  // they carry the current sort and filter.
  if (page > 1) {
    out += "<a href=\"/" + query_href(query_pairs(query, 1)) + "\">first</a>";
    out += "<a rel=\"prev\" href=\"/" + query_href(query_pairs(query, page - 1)) + "\">previous</a>";
  }
  // The total is added only when the filter has taken lines away, as in "12 series of 300".
  out += fmt::format("<span>page {} of {} ({} series{})</span>", page, pages, lines.size(),
                     lines.size() == index.series.size() ? "" : fmt::format(" of {}", index.series.size()));
  if (page < pages) {
    out += "<a rel=\"next\" href=\"/" + query_href(query_pairs(query, page + 1)) + "\">next</a>";
    out += "<a href=\"/" + query_href(query_pairs(query, pages)) + "\">last</a>";
  }
  out += "</p>\n";
  out += fmt::format(
      "<p class=\"muted\">Folders read at {} (a pass took {} ms); this page refreshes every {} s. "
      "<a href=\"/metrics\">metrics</a></p>\n",
      escape(index.read_at.to_text().substr(0, 19)), index.pass_time.count(), refresh_seconds);
  out += page_foot();
  return out;
}

}  // namespace virn::console
