// virn-replay: feeds a CSV of samples through the detection engine the way
// the live consumer does, row by row, and prints each row's verdict. Used for
// benchmarks, tuning and checks on recorded series.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "anomaly_detection/engine_observer.hpp"
#include "anomaly_detection/forecast_json.hpp"
#include "anomaly_detection/functions.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_exception.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "series/series_reset.hpp"
#include "series/tavrix_series.hpp"
#include "server/event_policy.hpp"
#include "server/settings_check.hpp"
#include "util/duration.hpp"
#include "util/heap_tuning.hpp"
#include "util/number_text.hpp"
#include "util/parse_config.hpp"
#include "util/server_settings.hpp"
#include "util/timestamp.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The initial values serve twice: main shows them as the defaults in the help text, and
// apply_config replaces those whose option was not given. Durations stay text until replay parses
// them, so values from the command line and from the configuration file pass the same check.
struct Options {
  std::string backend = "iforest";
  std::string freq = "300s";
  std::string min_train = "30d";
  std::string autofit = "7d";
  std::string max_history;  // empty: no limit
  double sensitivity = 0.1;
  std::string folder;  // empty: a temporary folder
  bool batch = false;
  // Zero or less prints no forecast.
  std::int64_t forecast = 0;
  // With both lengths at 0s and no daily limit the policy limits nothing, and the output keeps
  // three columns instead of four.
  std::string event_episode = "0s";
  std::string event_quiet = "0s";
  std::int64_t max_events_per_day = 0;
  std::string config;  // empty: the options alone
  std::string csv;
};

// One row of the CSV. The samples keep the order of the file; nothing sorts them.
struct Sample {
  virn::Timestamp ds;
  double y;
};

// Marks mistakes in the options or the paths given, for which main returns 2. Other failures, a
// malformed CSV row among them, return 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the whole file before anything is replayed, so a bad row near the end stops the run before
// a series folder is touched. A file with just the header gives an empty list, which both ways of
// replaying accept.
std::vector<Sample> read_csv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(fmt::format("cannot read {}", path));
  std::vector<Sample> samples;
  std::string line;
  std::size_t number = 0;
  // Captures by reference, so the message names the line being read at the time of the throw, for
  // example "in.csv:3: bad value" followed by the text of the line.
  const auto bad = [&](std::string_view why) {
    return std::runtime_error(fmt::format("{}:{}: {}: \"{}\"", path, number, why, line));
  };
  while (std::getline(in, line)) {
    ++number;
    // The file is read in binary mode, so a line ending of CR LF leaves the CR behind. It would
    // spoil the header comparison and the number at the end of a row.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      if (line != "ds,y") throw bad("expected the header ds,y");
      continue;
    }
    // Blank lines are skipped but have been counted, so later messages still give the true line
    // number.
    if (line.empty()) continue;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) throw bad("expected ds,y");
    const auto ds = virn::Timestamp::parse(std::string_view(line).substr(0, comma));
    if (!ds) throw bad("bad time (expected YYYY-MM-DD HH:MM:SS)");
    const char* first = line.data() + comma + 1;
    const char* last = line.data() + line.size();
    double y = 0;
    const auto [end, error] = std::from_chars(first, last, y);
    // The number must fill the rest of the line: "1.5x" and "1.5,2" stop early and are refused. An
    // empty field is refused too, so a missing value cannot be replayed.
    if (error != std::errc() || end != last || first == last) throw bad("bad value");
    samples.push_back({*ds, y});
  }
  // The counter is still 0 here just when not one line could be read.
  if (number == 0) throw std::runtime_error(fmt::format("{}: empty file, expected the header ds,y", path));
  return samples;
}

// The keys of the configuration file that decide how a server models each
// series and which anomalies become events: all that a replay reproduces.
constexpr std::string_view k_model_keys[] = {"virnserver_backend",       "virnserver_sensitivity",
                                             "virnserver_min_train",     "virnserver_autofit",
                                             "virnserver_max_history",   "virnserver_event_episode",
                                             "virnserver_event_quiet",   "virnserver_max_events_per_day"};

// Used by apply_config to pick the keys that bear on a replay. The match is exact, including the
// prefix.
bool is_model_key(std::string_view key) {
  return std::find(std::begin(k_model_keys), std::end(k_model_keys), key) != std::end(k_model_keys);
}

// Takes the settings a server reading this configuration file would give
// every series (a key the file lacks stands for the server's default), for
// each option not given on the command line. The keys are checked as the
// server checks them, so a file the server would refuse is refused here
// with the same words; keys only the server uses (database, model
// directory, ...) are not checked.
void apply_config(Options& o, const CLI::App& app) {
  virn::SettingsMap file;
  try {
    file = virn::parse_config(o.config);
  } catch (const std::runtime_error& e) {
    // Turned into a usage error so that a bad configuration file ends the program with 2.
    throw UsageError(e.what());
  }
  // Unknown virnserver_* keys stay in, so that a misspelt key gets the
  // server's warning.
  virn::SettingsMap model;
  for (const auto& [key, value] : file) {
    // Two kinds of key pass: those a replay uses, and prefixed ones the server does not know. A
    // known key outside the list above is dropped here and so never checked.
    if (is_model_key(key) || (key.starts_with("virnserver_") && !virn::is_known_setting(key))) {
      model.emplace(key, value);
    }
  }
  virn::ServerSettings server;
  try {
    // The checks below take both the raw keys and the settings read from them, so the reading
    // comes first.
    server = virn::read_server_settings(model);
    virn::check_server_settings(model, server, /*probe_model_directory=*/false);
  } catch (const std::exception& e) {
    throw UsageError(fmt::format("{}: {}", o.config, e.what()));
  }
  // Asks whether the option stood on the command line, not whether the field differs from its
  // default. So "--sensitivity 0.1" wins over the file even though 0.1 is also the default. The
  // field types differ, hence the generic parameters.
  const auto unless_given = [&app](const char* option, auto& field, const auto& value) {
    if (app.count(option) == 0) field = value;
  };
  // The grid step is not among these: --freq keeps its own value whatever the file says.
  unless_given("--backend", o.backend, server.backend);
  unless_given("--sensitivity", o.sensitivity, server.sensitivity);
  unless_given("--min-train", o.min_train, server.min_train);
  unless_given("--autofit", o.autofit, server.autofit);
  unless_given("--max-history", o.max_history, server.max_history);
  unless_given("--event-episode", o.event_episode, server.event_episode);
  unless_given("--event-quiet", o.event_quiet, server.event_quiet);
  unless_given("--max-events-per-day", o.max_events_per_day, server.max_events_per_day);
}

double seconds(std::chrono::nanoseconds spent) { return std::chrono::duration<double>(spent).count(); }

// Collects what the engine reports during the replay.
class Summary final : public virn::EngineObserver {
 public:
  void detected(std::chrono::nanoseconds spent) override { detect_time += spent; }
  // Called by the engine while a row or a batch is being recorded. The text is kept until print,
  // so the fit lines come out together after the replay.
  void fitted(const virn::FitResult& result, virn::Timestamp fit_time, std::chrono::nanoseconds spent) override {
    fit_time_total += spent;
    fits.push_back(fmt::format("fit at {}: model {} rmse {} ({:.3f} s)", fit_time.to_text(), result.model_id,
                               result.rmse ? virn::format_double(*result.rmse) : "none", seconds(spent)));
  }

  // A batch run sets just the row count and the total time here, since it asks for no verdicts.
  // The other counters then stay at 0.
  std::size_t rows = 0, judged = 0, anomalies = 0, events = 0, failures = 0;
  std::chrono::nanoseconds total{0}, detect_time{0}, fit_time_total{0};
  std::vector<std::string> fits;

  void print(std::ostream& out) const {
    out << fmt::format("rows: {}\njudged: {}\nanomalies: {}\nevents: {}\nfailures: {}\n", rows, judged, anomalies,
                       events, failures);
    for (const std::string& fit : fits) out << fit << '\n';
    // The total is measured around the whole work on a row, so it contains the detecting and
    // fitting times. With 10 s in total, 3 s detecting and 5 s fitting, 2 s are left for
    // recording, which also covers locking, opening the series and the event notes.
    const auto recording = total - detect_time - fit_time_total;
    out << fmt::format("seconds recording: {:.3f}, detecting: {:.3f}, fitting: {:.3f}\n", seconds(recording),
                       seconds(detect_time), seconds(fit_time_total));
  }
};

// What the live consumer does after an unexpected failure: the series loses
// its models and with them the memory of its last fit, so it is fitted
// afresh at its next recording.
void reset_series(const std::string& folder) { virn::reset_series_models(folder); }

// The series keep no history limit of their own: theirs counts back from
// the wall clock, which would drop every row of a recorded series older than
// the limit. The replay drops rows itself, counting back from each row's
// time as the server does from the time a live row arrives.
virn::Record series_settings(const Options& o) {
  return virn::Record{{"backend", o.backend},
                      {"freq", o.freq},
                      {"min_train_period", o.min_train},
                      {"max_history_period", virn::Value()},
                      {"autofit_period", o.autofit},
                      {"sensitivity", o.sensitivity}};
}

// Opens the series anew for each row, as a live consumer would, so what one row leaves for the
// next goes through the folder. A row that fails is still printed, without a verdict, and the
// replay goes on.
void replay_rows(const std::string& folder, const virn::Record& settings, std::optional<virn::Duration> history,
                 const std::vector<Sample>& samples, const virn::EventPolicy& policy, Summary& summary) {
  std::string out;
  for (const Sample& s : samples) {
    ++summary.rows;
    std::string verdict;
    const auto started = Clock::now();
    try {
      // The lock is declared before the series and so outlives it. Both are gone by the time a
      // handler below runs, so the reset does not work beside an open series.
      virn::SeriesLock lock(folder);
      virn::TavrixSeries series(folder, settings);
      // Runs before the new row is recorded, so the engine sees the history a live server would
      // have had at that time. With 30d, a row at 2024-01-31 00:00:00 puts the cut at 2024-01-01
      // 00:00:00.
      if (history) series.drop_rows_through((s.ds - *history).ns);
      const bool anomalous = virn::functions::record_and_detect(series, s.y, s.ds);
      // Reached just when a verdict came back. A row that threw is counted in rows but not here,
      // so the two numbers differ by the rows without a verdict.
      ++summary.judged;
      summary.anomalies += anomalous;
      verdict = anomalous ? "1" : "0";
      // As the consumer does: an anomaly inside an episode, or over the
      // day's budget, raises no event.
      bool event = false;
      if (anomalous && virn::event_for(series, s.ds, policy) != virn::EventKind::none) {
        // Both kinds of anomaly are noted with the series. The silent ones matter because the
        // quiet time counts from the last anomalous value, whether or not it raised an event.
        virn::note_event(series, s.ds, policy);
        event = true;
        ++summary.events;
      } else if (anomalous) {
        virn::note_silent_anomaly(series, s.ds, policy);
      }
      // The event column appears only under a limiting policy: "1,1" is an anomaly with an event,
      // "1,0" a silent one and "0,0" a normal row.
      if (!policy.limits_nothing()) verdict += event ? ",1" : ",0";
    } catch (const virn::TavrixException&) {
      // An expected condition: no verdict for this row.
    } catch (const virn::UnreadableModelError& e) {
      ++summary.failures;
      std::cerr << fmt::format("virn-replay: {}: resetting the series' models: {}\n", s.ds.to_text(), e.what());
      try {
        // The reset has its own handler, so a failure in it is reported and the loop still moves
        // on to the next row.
        reset_series(folder);
      } catch (const std::exception& reset_error) {
        std::cerr << fmt::format("virn-replay: reset failed: {}\n", reset_error.what());
      }
    } catch (const std::exception& e) {
      // As the consumer does: a failure that says nothing against the
      // models keeps them.
      ++summary.failures;
      std::cerr << fmt::format("virn-replay: {}: {}\n", s.ds.to_text(), e.what());
    }
    // Stands after the handlers, so failed rows and resets are timed as well. Formatting and
    // writing the output below are not.
    summary.total += Clock::now() - started;
    // Keeps the number of columns constant: a row without a verdict ends in two empty fields, as
    // in "2024-01-01 00:00:00,1.5,,".
    if (verdict.empty() && !policy.limits_nothing()) verdict = ",";
    out += fmt::format("{},{},{}\n", s.ds.to_text(), virn::format_double(s.y), verdict);
    // Output is gathered and written in pieces of a little over 65536 bytes, which spares a write
    // for each row.
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  // Writes what is left after the last full piece.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Checks the options first, then reads the CSV, and only then creates or opens a folder, so bad
// input leaves nothing behind. Returns 1 when a requested forecast fails.
int replay(const Options& o) {
  std::optional<virn::Duration> history;
  // The first three are parsed just to refuse a bad duration early; the series receives them as
  // text. The history limit alone is kept, because the replay applies it itself. Comparing the
  // pointers tells which option is at hand.
  for (const std::string* text : {&o.freq, &o.min_train, &o.autofit, &o.max_history}) {
    if (text->empty() && text == &o.max_history) continue;
    try {
      const virn::Duration span = virn::parse_duration(*text);
      if (text == &o.max_history) history = span;
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  virn::EventPolicy policy;
  try {
    policy.episode_seconds = virn::parse_duration_seconds(o.event_episode);
    policy.quiet_seconds = virn::parse_duration_seconds(o.event_quiet);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (o.max_events_per_day < 0) throw UsageError("--max-events-per-day must be 0 (no limit) or more");
  policy.max_per_day = o.max_events_per_day;
  const std::vector<Sample> samples = read_csv(o.csv);

  std::string folder = o.folder;
  std::string temp_root;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string pattern = fmt::format("{}/virn-replay-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // afterwards holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder in " + pattern);
    temp_root = pattern;
    folder = temp_root + "/series";
  }
  // The root stays empty when --folder was given, so a folder the user named is kept. The error
  // code overload keeps the destructor from throwing, also while another exception is passing
  // through.
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      if (!root.empty()) fs::remove_all(root, ec);
    }
  } cleanup{temp_root};

  Summary summary;
  virn::set_engine_observer(&summary);
  // Declared after the summary and therefore destroyed before it, so the engine never holds a
  // pointer to a dead observer, even when an exception leaves this function.
  struct Detach {
    ~Detach() { virn::set_engine_observer(nullptr); }
  } detach;
  const virn::Record settings = series_settings(o);
  int status = 0;

  if (o.batch) {
    std::vector<double> values;
    std::vector<virn::Timestamp> times;
    for (const Sample& s : samples) {
      // The limit counts back from the last row of the file, and the cut itself is dropped: with
      // 1h and a last row at 12:00, the row at 11:00 goes and 11:05 stays. The loop body runs only
      // with samples present, so back() is valid.
      if (history && s.ds <= samples.back().ds - *history) continue;
      values.push_back(s.y);
      times.push_back(s.ds);
    }
    // Counts the rows of the file, including those the history limit left out.
    summary.rows = samples.size();
    const auto started = Clock::now();
    try {
      virn::SeriesLock lock(folder);
      virn::TavrixSeries series(folder, settings);
      if (!values.empty()) virn::functions::record(series, values, times);
    } catch (const virn::TavrixException& e) {
      std::cerr << "virn-replay: " << e.what() << '\n';
    }
    summary.total = Clock::now() - started;
  } else {
    replay_rows(folder, settings, history, samples, policy, summary);
  }

  if (o.forecast > 0) {
    try {
      // The locks taken during the replay have been released by their scopes, so taking it again
      // here does not wait on this program itself.
      virn::SeriesLock lock(folder);
      const std::string json = virn::forecast_to_json(virn::functions::forecast(folder, o.forecast));
      std::cout << json << '\n';
    } catch (const std::exception& e) {
      std::cerr << "virn-replay: forecast: " << e.what() << '\n';
      // The failure shows in the exit status, but the summary below is still printed.
      status = 1;
    }
  }
  // Rows and forecast go to standard output and the summary to standard error, so redirecting the
  // first gives clean CSV. The flush keeps the two in order on a terminal.
  std::cout.flush();
  summary.print(std::cerr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  virn::tune_heap_for_series_io();
  Options o;
  CLI::App app{"Replays a CSV of samples (header ds,y) through the detection engine, one record_and_detect per row"};
  app.add_option("--backend", o.backend, "backend name")->default_val(o.backend);
  app.add_option("--freq", o.freq, "grid step of the series")->default_val(o.freq);
  app.add_option("--min-train", o.min_train, "history needed before the first fit")->default_val(o.min_train);
  app.add_option("--autofit", o.autofit, "refit period")->default_val(o.autofit);
  // Has no default value to show, since an empty text stands for no limit.
  app.add_option("--max-history", o.max_history, "drop rows older than the row being recorded minus this (default: keep all)");
  app.add_option("--sensitivity", o.sensitivity, "sensitivity handed to every fit")->default_val(o.sensitivity);
  app.add_option("--folder", o.folder, "series folder to use and keep (default: a temporary one, removed)");
  app.add_flag("--batch", o.batch, "record the whole file with one record call; print no rows");
  app.add_option("--forecast", o.forecast, "print the forecast of N periods as JSON after the replay");
  app.add_option("--event-episode", o.event_episode,
                 "an anomaly raises an event only this long after the last event (0s: every anomaly); "
                 "adds a fourth column, 1 where an event was raised")
      ->default_val(o.event_episode);
  app.add_option("--event-quiet", o.event_quiet,
                 "an anomaly raises an event only this long after the last anomalous value, with an event or "
                 "without (0s: no such rule); adds the event column")
      ->default_val(o.event_quiet);
  app.add_option("--max-events-per-day", o.max_events_per_day,
                 "events per local calendar day at most (0: no limit); adds the event column")
      ->default_val(o.max_events_per_day);
  app.add_option("--config", o.config,
                 "server configuration file: its model and event settings (virnserver_backend, _sensitivity, "
                 "_min_train, _autofit, _max_history, _event_episode, _event_quiet, _max_events_per_day; the server's default "
                 "for a key it lacks) replace this program's defaults; options given here win");
  app.add_option("FILE.csv", o.csv, "samples, header ds,y")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives here as an exception. CLI11 prints the matching text and
    // chooses the exit status.
    return app.exit(e);
  }
  try {
    // Must follow the parsing, because it asks the parser which options were given, and must
    // precede the replay, which reads the merged result.
    if (!o.config.empty()) apply_config(o, app);
    return replay(o);
  } catch (const UsageError& e) {
    std::cerr << "virn-replay: " << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "virn-replay: " << e.what() << '\n';
    return 1;
  }
}
