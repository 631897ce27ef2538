// virn-series status MODELDIR: one line per series folder, for an operator
// who wants to know which series are behind, unfitted or damaged. The
// reading of a folder is shared with the console (views/series_status).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "views/series_status.hpp"

namespace virn::series_tool {
namespace {

namespace fs = std::filesystem;
using views::SeriesStatus;

// Long enough to pass a consumer's row, short enough that a folder held by a
// fit does not stall the whole listing: that folder is reported as locked
// and read anyway.
constexpr std::chrono::milliseconds k_lock_wait{500};

// An absent time prints as "-", so the column stays filled and the table keeps its shape.
std::string cell(const std::optional<Timestamp>& t) { return t ? minute_text(*t) : "-"; }
// The age is now minus t, so with a --now earlier than t the difference passed to age_text is
// negative.
std::string age_cell(const std::optional<Timestamp>& t, Timestamp now) { return t ? age_text(now - *t) : "-"; }

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  // The separator goes in only once out holds text: {"a", "b"} with "," gives "a,b", while an
  // empty list gives an empty string, which table_text relies on to print "-".
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

struct Summary {
  std::size_t series = 0, with_model = 0, stale = 0, set_aside = 0, unreadable = 0, unwritable = 0, locked = 0;
};

// Each condition is counted on its own, so one folder can add to several counters, and the
// counters need not add up to series. Both output formats take their totals from here and so
// agree.
Summary summarise(const std::vector<SeriesStatus>& all) {
  Summary sum;
  for (const SeriesStatus& s : all) {
    ++sum.series;
    sum.with_model += s.has_model;
    sum.stale += s.stale;
    sum.set_aside += s.set_aside;
    sum.unreadable += s.unreadable();
    sum.unwritable += s.unwritable.has_value();
    sum.locked += s.locked;
  }
  return sum;
}

std::string table_text(const std::vector<SeriesStatus>& all, Timestamp now) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"MODULE", "ROWS", "FIRST", "LAST", "AGE", "BACKEND", "MODEL", "MODEL-AGE", "LAST-FIT", "FLAGS"});
  for (const SeriesStatus& s : all) {
    // Flags and reasons share the last column because their length is open-ended; that column is
    // neither measured nor padded.
    std::string flags = join(s.flags(), ",");
    std::vector<std::string> reasons = s.problems;
    if (s.unwritable) reasons.push_back(*s.unwritable);
    if (!reasons.empty()) flags += "  " + join(reasons, "; ");
    // A model id is cut to its first 8 characters here, and a shorter one is shown whole. The JSON
    // output carries the full id.
    rows.push_back({s.module, s.rows ? std::to_string(*s.rows) : "-", cell(s.first), cell(s.last),
                    age_cell(s.last, now), s.backend.value_or("-"), s.model_id ? s.model_id->substr(0, 8) : "-",
                    age_cell(s.model_time, now), cell(s.last_fit), flags.empty() ? "-" : flags});
  }
  // The header row is always present, so front() is valid even with no series, and no column gets
  // narrower than its title.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Counts and ages read best right-aligned, the rest left-aligned.
      const bool right = c == 1 || c == 4 || c == 7;
      // The subtraction is unsigned but cannot wrap, since width[c] is the maximum over these same
      // rows. If the longest ROWS value is "12345", the width is 5: "42" gets three spaces before
      // it and the title "ROWS" gets one.
      const std::string pad(c + 1 < row.size() ? width[c] - row[c].size() : 0, ' ');
      out << (right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "")) << (c + 1 < row.size() ? "  " : "\n");
    }
  }
  const Summary sum = summarise(all);
  out << sum.series << " series: " << sum.with_model << " with model, " << sum.stale << " stale, " << sum.set_aside
      << " set-aside, " << sum.unreadable << " unreadable";
  // These two counts appear only when nonzero, whereas the JSON summary always includes them.
  if (sum.unwritable > 0) out << ", " << sum.unwritable << " unwritable";
  if (sum.locked > 0) out << ", " << sum.locked << " locked";
  out << "\n";
  return out.str();
}

// A default-constructed json value is null, so an absent time keeps its key in the output with a
// null value.
nlohmann::ordered_json time_json(const std::optional<Timestamp>& t) {
  return t ? nlohmann::ordered_json(t->to_text()) : nlohmann::ordered_json();
}

// The cast drops fractions toward zero: 1.9 s gives 1. A time later than now gives a negative
// count or, within one second, 0.
nlohmann::ordered_json age_json(const std::optional<Timestamp>& t, Timestamp now) {
  if (!t) return nullptr;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
}

// The ordered json type keeps keys in the order written here; plain nlohmann::json would sort them
// by name.
std::string json_text(const std::vector<SeriesStatus>& all, Timestamp now) {
  using json = nlohmann::ordered_json;
  json series = json::array();
  for (const SeriesStatus& s : all) {
    series.push_back(json{
        {"module", s.module},
        {"folder", s.folder},
        {"rows", s.rows ? json(*s.rows) : json()},
        {"first", time_json(s.first)},
        {"last", time_json(s.last)},
        {"age_seconds", age_json(s.last, now)},
        {"backend", s.backend ? json(*s.backend) : json()},
        {"best_model_id", s.model_id ? json(*s.model_id) : json()},
        {"model_time", time_json(s.model_time)},
        {"model_age_seconds", age_json(s.model_time, now)},
        {"last_fit_time", time_json(s.last_fit)},
        {"flags", s.flags()},
        {"problems", s.problems},
        {"unwritable", s.unwritable ? json(*s.unwritable) : json()},
    });
  }
  const Summary sum = summarise(all);
  const json doc{
      {"now", now.to_text()},
      {"series", std::move(series)},
      {"summary",
       {{"series", sum.series},
        {"with_model", sum.with_model},
        {"stale", sum.stale},
        {"set_aside", sum.set_aside},
        {"unreadable", sum.unreadable},
        {"unwritable", sum.unwritable},
        {"locked", sum.locked}}},
  };
  return doc.dump(2) + "\n";
}

}  // namespace

// Bad arguments throw UsageError and a missing directory throws runtime_error, both before any
// folder is inspected. Otherwise the result is 0 even when series are stale, locked or unreadable,
// so a script has to read the output to learn their state.
int status(const std::vector<std::string>& args) {
  std::optional<std::string> model_dir;
  bool as_json = false;
  // Whole seconds: ages are shown no finer.
  Timestamp now{Timestamp::now().ns / 1'000'000'000 * 1'000'000'000};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      as_json = true;
    } else if (args[i] == "--now") {
      if (i + 1 == args.size()) throw UsageError("--now needs a time");
      // The index moves on to the value here, so args[i] in the message below is the rejected
      // time, not the option. If --now is repeated, the last one wins.
      const auto t = Timestamp::parse(args[++i]);
      if (!t) throw UsageError("--now \"" + args[i] + "\" is not a date-time");
      now = *t;
    } else if (args[i].starts_with("-") && args[i] != "-") {
      throw UsageError("unknown option " + args[i] + " for status");
    } else if (model_dir) {
      throw UsageError("wrong number of arguments for status");
    } else {
      model_dir = args[i];
    }
  }
  if (!model_dir) throw UsageError("wrong number of arguments for status");
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined yields false instead of a
  // filesystem exception, so it ends in this same message.
  if (!fs::is_directory(*model_dir, ec)) throw std::runtime_error("no model directory at " + *model_dir);

  const std::vector<fs::path> folders = views::series_folders(*model_dir);

  // One folder at a time, each lock released before the next is taken: a
  // listing must never hold up the daemon for longer than one read.
  // The service runs as the model directory's owner.
  const std::optional<uid_t> owner = views::directory_owner(*model_dir);
  std::vector<SeriesStatus> all;
  // All rows use the one now fixed above, so ages stay comparable however long the loop takes.
  // Nothing is printed until every folder has been inspected, because the column widths and totals
  // need the full list.
  for (const fs::path& folder : folders) all.push_back(views::inspect(folder, now, owner, k_lock_wait));
  std::cout << (as_json ? json_text(all, now) : table_text(all, now));
  return 0;
}

}  // namespace virn::series_tool
