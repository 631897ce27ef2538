/*
 * Takes the process from its raw arguments to an exit status. The command line is parsed first;
 * help, version and usage faults are answered on the spot, while a check or a real run goes on
 * under one set of handlers that turns exceptions into a line on stderr and status 1. A real run
 * is handed to the serve template with a thin wrapper around the server, which forwards the calls
 * and keeps the consumer count that serve reads before starting.
 */
#include "server/run.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/tavrix_db.hpp"
#include "server/check.hpp"
#include "server/cli.hpp"
#include "server/serve.hpp"
#include "server/virn_server.hpp"
#include "util/heap_tuning.hpp"
#include "util/log.hpp"
#include "util/process_title.hpp"

namespace virn {
namespace {

// Keeps what follows the last slash, so "/usr/bin/virn" gives "virn"; a missing or empty argv[0],
// or one ending in a slash, falls back to the fixed name.
std::string program_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "virn";
  std::string name = argv[0];
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name.empty() ? "virn" : name;
}

// Best effort: there is nowhere left to report a failure to write a failure.
void write_stderr(const std::string& text) {
  try {
    write_fully(STDERR_FILENO, text);
  } catch (...) {
  }
}

// The anomaly server as the entry drives it.
class EntryServer {
 public:
  // Reading server_ here is sound because it is declared, and so constructed, before
  // consumer_count; keep that order.
  explicit EntryServer(const SettingsMap& settings) : server_(settings), consumer_count(server_.consumer_count) {}

  void train(const std::optional<std::string>& module) { server_.train(module); }
  void clean_all_models() { server_.clean_all_models(); }
  std::optional<std::string> forecast(const std::string& module, int periods) {
    return server_.forecast(module, periods);
  }
  void check_settings() const { server_.check_settings(); }
  void start() { server_.start(); }
  void update() { server_.update(); }
  void sleep() { server_.sleep(); }
  void sleep(std::chrono::seconds limit) { server_.sleep(limit); }
  void wake_up() { server_.wake_up(); }
  void wake_for_reload() { server_.wake_for_reload(); }
  void reload(const SettingsMap& file, bool check) {
    server_.reload(file, check);
    // A reload may change the count, and this copy does not follow the server by itself.
    consumer_count = server_.consumer_count;
  }

 private:
  VIRNServer server_;

 public:
  std::int64_t consumer_count;
};

}  // namespace

int run(int argc, char** argv) {
  process_title::remember_arguments(argc, argv);
  tune_heap_for_series_io();
  log::setup();
  const std::string program = program_name(argc, argv);
  // With argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = parse_command_line(args);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::help:
      // These writes happen before the try block further down, so they need handlers of their own
      // to end in status 1.
      try {
        write_fully(STDOUT_FILENO, help_text(program));
      } catch (const std::exception& e) {
        write_stderr(fmt::format("{}: {}\n", program, e.what()));
        return 1;
      }
      return 0;
    case ParsedCommandLine::Outcome::version:
      try {
        write_fully(STDOUT_FILENO, version_text());
      } catch (const std::exception& e) {
        write_stderr(fmt::format("{}: {}\n", program, e.what()));
        return 1;
      }
      return 0;
    case ParsedCommandLine::Outcome::fault:
      write_stderr(usage_text(program) + fmt::format("{}: error: {}\n", program, parsed.fault));
      // Status 2 marks a command line that was not understood, apart from 1 for a failure while
      // running.
      return 2;
    case ParsedCommandLine::Outcome::run:
      break;
  }
  try {
    if (parsed.options.check) {
      const std::vector<CheckResult> results = check_installation(parsed.options.tavrix_server_conf);
      // A report that cannot be written throws, so the status is then 1 whatever the results say.
      write_fully(STDOUT_FILENO, check_report(results));
      return check_exit_status(results);
    }
    return serve<EntryServer>(parsed.options);
  } catch (const DatabaseError& e) {
    write_stderr(fmt::format("{}: error: {} (is the database up, and are dbhost, dbname, dbuser and dbpass in the "
                             "configuration right? As a service, VIRN is started again after such a failure)\n",
                             program, e.what()));
  } catch (const std::exception& e) {
    write_stderr(fmt::format("{}: error: {}\n", program, e.what()));
  } catch (...) {
    write_stderr(fmt::format("{}: error: unknown failure\n", program));
  }
  return 1;
}

}  // namespace virn
