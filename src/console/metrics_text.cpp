/*
 * Turns one snapshot into the text that a Prometheus scrape reads. Plain counters come from a
 * table, while the labelled counter, the histogram and the gauges are written one by one. Each
 * family's head goes out directly before its samples, because the format wants a family's lines
 * together. Everything is appended to one string, and the snapshot is not changed.
 */
#include "console/metrics_text.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace virn {
namespace {

using counters::Counter;

// Ties a metric's published name and help to the counter that feeds it. The views refer to string
// literals, which live as long as the program.
struct CounterFamily {
  std::string_view name;
  std::string_view help;
  Counter counter;
};

// The counters that stand alone; events suppressed and fits share families
// with labels or a histogram and are written on their own.
constexpr CounterFamily k_counter_families[] = {
    {"virn_values_judged_total", "Values judged by a series' model.", Counter::values_judged},
    {"virn_anomalies_total", "Judged values that the model found anomalous.", Counter::anomalies},
    {"virn_events_raised_total", "Event rows written for anomalous values.", Counter::events_raised},
    {"virn_fit_failures_total", "Fits that failed; the series keeps its models and tries again later.",
     Counter::fits_failed},
    {"virn_series_resets_total", "Series whose models were dropped after an unexplained failure.",
     Counter::series_resets},
    {"virn_files_set_aside_total", "Series files that did not decode and were moved aside.",
     Counter::files_set_aside},
    {"virn_storage_errors_total", "Rows not recorded because the file system refused a read or write.",
     Counter::storage_errors},
    {"virn_database_errors_total", "Failed database operations of every process.", Counter::database_errors},
    {"virn_database_outages_total", "Times the heartbeat found the database gone.", Counter::database_outages},
    {"virn_worker_restarts_total", "Worker processes started again after they ended unasked.",
     Counter::worker_restarts},
};

void family_head(std::string& text, std::string_view name, std::string_view help, std::string_view type) {
  // Name, help and type are written as they are, so a help text must not contain a line break or a
  // backslash.
  fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void gauge(std::string& text, std::string_view name, std::string_view help, double value) {
  family_head(text, name, help, "gauge");
  // A double is written in the shortest form that reads back as the same value.
  fmt::format_to(std::back_inserter(text), "{} {}\n", name, value);
}

// A label value as the format quotes it.
std::string label_value(std::string_view value) {
  // Backslash, double quote and line feed get a backslash in front, the line feed becoming the two
  // characters \n. An unescaped quote would end the label early and spoil the scrape.
  std::string quoted;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

}  // namespace

std::string metrics_text(const MetricsSnapshot& snapshot) {
  const counters::Totals& totals = snapshot.totals;
  std::string text;
  // A new row in the table is enough to publish another plain counter.
  for (const CounterFamily& family : k_counter_families) {
    family_head(text, family.name, family.help, "counter");
    fmt::format_to(std::back_inserter(text), "{} {}\n", family.name, totals[family.counter]);
  }

  family_head(text, "virn_events_suppressed_total",
              "Anomalous values that raised no event, by the rule that held it back.", "counter");
  // Both reasons are samples of one family, so they share the head above and their sum is the
  // total. Doubled braces in the format string stand for single ones in the output.
  fmt::format_to(std::back_inserter(text), "virn_events_suppressed_total{{reason=\"episode\"}} {}\n",
                 totals[Counter::events_suppressed_episode]);
  fmt::format_to(std::back_inserter(text), "virn_events_suppressed_total{{reason=\"budget\"}} {}\n",
                 totals[Counter::events_suppressed_budget]);

  family_head(text, "virn_fits_total", "Fits that saved a model.", "counter");
  fmt::format_to(std::back_inserter(text), "virn_fits_total {}\n", totals[Counter::fits_done]);

  family_head(text, "virn_fit_duration_seconds", "Time taken by the fits that saved a model.", "histogram");
  // The snapshot counts each fit in one bucket, but the format wants each bucket to include the
  // smaller ones. With two bounds and the counts 2, 3 and 1 the lines read 2, 5 and, for +Inf, 6.
  std::int64_t cumulative = 0;
  for (std::size_t b = 0; b < counters::k_fit_second_bounds.size(); ++b) {
    cumulative += totals.fit_buckets[b];
    fmt::format_to(std::back_inserter(text), "virn_fit_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                   counters::k_fit_second_bounds[b], cumulative);
  }
  // The last bucket takes the fits above the largest bound. This needs fit_buckets to have one
  // entry more than k_fit_second_bounds; with equal sizes the last count would be added twice.
  cumulative += totals.fit_buckets.back();
  fmt::format_to(std::back_inserter(text), "virn_fit_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  // The total is kept in nanoseconds and published in seconds: 1500000000 becomes 1.5.
  fmt::format_to(std::back_inserter(text), "virn_fit_duration_seconds_sum {}\n",
                 static_cast<double>(totals.fit_nanoseconds) / 1e9);
  // The buckets' total, not the fits counter: the two are read one after
  // the other while fits go on, and the format wants them equal.
  fmt::format_to(std::back_inserter(text), "virn_fit_duration_seconds_count {}\n", cumulative);

  // The gauge helper takes a double, which holds whole numbers exactly up to 2^53.
  gauge(text, "virn_queued_rows", "Rows waiting in the task queue for a consumer.",
        static_cast<double>(snapshot.queued_rows));
  gauge(text, "virn_oldest_queued_state_age_seconds",
        "Age of the oldest module state waiting in the task queue; 0 when none waits.",
        snapshot.oldest_queued_state_age);
  gauge(text, "virn_catch_up_modules_planned", "Modules planned for catch-up from the stored history.",
        static_cast<double>(snapshot.catch_up_modules_planned));
  gauge(text, "virn_catch_up_modules_done", "Modules of the catch-up plan that are done.",
        static_cast<double>(snapshot.catch_up_modules_done));
  gauge(text, "virn_catch_up_values_recorded", "Stored values that the catch-up under way has recorded.",
        static_cast<double>(snapshot.catch_up_values_recorded));
  gauge(text, "virn_members", "Live servers that share the flagged modules, this one included.",
        static_cast<double>(snapshot.members));
  gauge(text, "virn_modules_owned", "Flagged modules that this server judges.",
        static_cast<double>(snapshot.modules_owned));

  family_head(text, "virn_build_info", "The running build; its value is always 1.", "gauge");
  // The information sits in the label, so the value stays constant. The version is the one label
  // value here that is not a literal, hence the quoting.
  fmt::format_to(std::back_inserter(text), "virn_build_info{{version=\"{}\"}} 1\n", label_value(snapshot.version));
  return text;
}

}  // namespace virn
