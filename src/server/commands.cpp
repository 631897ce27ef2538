// The maintenance commands of VIRNServer: -t trains series from the stored
// history, -d deletes superseded model files, -f forecasts one module.
// Each runs in the main process with the main connection and holds the
// series lock of every series it works on, so it can run beside a live
// server.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/forecast_json.hpp"
#include "anomaly_detection/functions.hpp"
#include "db/statements.hpp"
#include "html/unescape.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/series_reset.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "series/tavrix_series.hpp"
#include "server/command_failure.hpp"
#include "server/model_owner.hpp"
#include "server/sample_row.hpp"
#include "server/series_faults.hpp"
#include "server/stored_history.hpp"
#include "server/virn_server.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

// A signal handler may portably write only a flag of this type. The command loops read it between
// two series, never in the middle of one.
volatile sig_atomic_t g_command_interrupted = 0;

// Setting the flag is all that is done here: logging, freeing memory or releasing a lock inside a
// signal handler could deadlock or corrupt state.
extern "C" void note_interrupt(int) { g_command_interrupted = 1; }

// While a command runs, Ctrl-C asks it to stop after the series under way,
// which is left whole; the command then returns normally.
class InterruptScope {
 public:
  InterruptScope() {
    // Cleared before the handler goes in, so an interrupt left over from an earlier command does
    // not stop this one at its first series.
    g_command_interrupted = 0;
    // Zero-initialised, so sa_flags holds no SA_RESTART: a blocking system call under way when
    // Ctrl-C arrives may return early with EINTR.
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // The former handling of SIGINT is kept for the destructor. If the call fails, previous_ holds
    // nothing worth restoring, which is what installed_ records.
    installed_ = sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptScope() {
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  // Not copyable: a second object would put the former handler back while the first still counts
  // on its own.
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  bool interrupted() const { return g_command_interrupted != 0; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// "modules done / total, elapsed" on a terminal only, and only while no
// debug lines run through the same screen lines.
class TrainingProgress {
 public:
  explicit TrainingProgress(std::size_t total)
      : total_(total),
        enabled_(total > 1 && isatty(STDERR_FILENO) == 1 && !log::debug_enabled()),
        start_(std::chrono::steady_clock::now()) {}
  // Also runs when an exception leaves the command, so the error text that follows does not land
  // behind a half-written progress line.
  ~TrainingProgress() { clear(); }
  TrainingProgress(const TrainingProgress&) = delete;
  TrainingProgress& operator=(const TrainingProgress&) = delete;

  void show(std::size_t done) {
    if (!enabled_) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    // Carriage return plus "erase to end of line" redraws the same screen line, so a shorter text
    // leaves no remains of a longer one. No line end is written, which is why clear() must come
    // before other output.
    put(fmt::format("\r\033[K[train] {}/{} modules, {} s", done, total_, elapsed));
    shown_ = true;
  }
  // Before a log line, so that it starts on a clean line.
  void clear() {
    // shown_ is set only where progress is enabled, so a redirected stderr never receives these
    // escape codes.
    if (shown_) put("\r\033[K");
    shown_ = false;
  }

 private:
  static void put(const std::string& text) {
    // Written straight to the descriptor, without buffering. A failed write costs one progress
    // display and must not disturb the training, so the result is dropped.
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
  std::size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
};

// The id may be stored as text or as an integer; both become text because it forms part of a file
// name. For a value of another type the result is empty, and clean_model then deletes nothing.
std::optional<std::string> best_model_of(const TavrixSeries& series) {
  const Value best = series.get("best_model_id");
  if (best.is_text()) return best.as_text();
  if (best.is_int()) return std::to_string(best.as_int());
  return std::nullopt;
}

// Before a command touches a series: see become_model_directory_owner.
void run_as_model_owner(const std::string& model_path, const char* tag) {
  if (const std::optional<std::string> user = become_model_directory_owner(model_path)) {
    log::debug(fmt::format("[{}] Running as user '{}', the owner of {}", tag, *user, model_path));
  }
}

}  // namespace

// The module is passed as a bound parameter, as the text the user wrote. An id that matches no row
// gives an empty list, which train() turns into a failure.
std::vector<Row> VIRNServer::get_modules(const std::optional<std::string>& module) {
  if (!module) return db->sql(statements::k_numeric_modules);
  return db->sql(statements::k_numeric_module, {*module});
}

std::vector<Row> VIRNServer::get_module_data(std::int64_t module_id, const std::string& history) {
  return get_module_data(*db, module_id, history);
}

std::vector<Row> VIRNServer::get_module_data(TavrixDB& source, std::int64_t module_id,
                                             const std::string& history) const {
  return stored_rows(source, module_id, history);
}

// Each module examined ends as trained, failed, skipped or without history, and what goes wrong
// while its series is locked, opened or fitted stays with that module. Whatever is thrown while
// its row or stored history is read lies outside the inner try and ends the command. The second
// parameter is not used.
void VIRNServer::train(const std::optional<std::string>& module, int /*period*/) {
  run_as_model_owner(model_path, "train");
  const std::vector<Row> modules = get_modules(module);
  // Only a module asked for by name must exist. Without one, an empty list is no error: the loop
  // does nothing and the summary shows zeros.
  if (module && modules.empty()) {
    throw CommandFailure(fmt::format(
        "no module {} of a type VIRN judges (numeric types {}) in tagente_modulo", *module,
        statements::k_numeric_module_types));
  }
  InterruptScope interrupt;
  TrainingProgress progress(modules.size());
  std::size_t done = 0, trained = 0, failed = 0, skipped = 0, without_history = 0;
  for (const Row& row : modules) {
    if (interrupt.interrupted()) break;
    // Called before done is raised, so it counts finished modules: while the third of ten is in
    // work the line reads 2/10.
    progress.show(done);
    const std::string agent_name = html::unescape(text_column(column(row, "agent_name"), "agent_name"));
    const std::string module_name = html::unescape(text_column(column(row, "nombre"), "nombre"));
    const std::int64_t module_id = integer_column(column(row, "id_agente_modulo"), "id_agente_modulo");
    const std::int64_t interval = integer_column(column(row, "module_interval"), "module_interval");

    // Read before the lock is taken, so a live consumer waiting for this series does not wait for
    // the query as well.
    const StoredHistory history = read_stored_history(*db, module_id, model_max_history);
    ++done;
    if (history.values.empty()) {
      progress.clear();
      log::debug(
          fmt::format("[train] There is no data for agent '{}' module '{}'.", agent_name, module_name));
      ++without_history;
      continue;
    }
    progress.clear();
    log::debug(fmt::format("[train] Training model for agent '{}' module '{}'...", agent_name, module_name));

    const std::string folder = series_folder(module_id);
    try {
      // Held until the try block ends. An exception releases it during unwinding, before a handler
      // runs.
      SeriesLock lock(folder, series_lock_timeout);
      with_corrupt_files_set_aside("train", [&] {
        TavrixSeries series(folder, get_model_args(folder, interval));
        log::WarningSilencer quiet;
        merge_history(series, history.values, history.times);
      });
      ++trained;
    } catch (const TavrixException& e) {
      // Too little history: recorded, fitted once enough has gathered.
      progress.clear();
      log::debug(fmt::format("[train] {}", e.what()));
      ++skipped;
    } catch (const SeriesLockTimeout& e) {
      // Another process holds the series; it says nothing about the series.
      progress.clear();
      log::error(fmt::format("[train] Skipping module {}: {}", module_id, e.what()));
      ++skipped;
    } catch (const StorageError& e) {
      progress.clear();
      log::error(fmt::format("[train] Module {}: {}", module_id, e.what()));
      ++failed;
    } catch (const FitError& e) {
      progress.clear();
      log::error(fmt::format("[train] {}", e.what()));
      ++failed;
    } catch (const std::exception& e) {
      // Must stay the last handler, since it resets the models. A lock timeout, a storage error, a
      // failed fit or too little history is caught above and leads to no reset.
      progress.clear();
      ++failed;
      log::error(fmt::format("[train] Resetting module due to errors: {}", e.what()));
      try {
        // Taken anew because the lock of the try block is already released here; another process
        // may have held the series in between.
        SeriesLock lock(folder, series_lock_timeout);
        reset_series_models(folder);
      } catch (const std::exception& reset_error) {
        log::error(fmt::format("[train] {}", reset_error.what()));
      }
    }
  }
  progress.clear();
  log::info(fmt::format("[train] {} modules trained, {} failed, {} skipped (too little history or held by "
                        "another process), {} without history",
                        trained, failed, skipped, without_history));
  // One trained or skipped module is enough for a normal return: 1 trained and 4 failed only logs,
  // while 0 trained, 0 skipped and 2 failed throws, even if other modules had no history. It comes
  // after the summary so that the failure is the last line.
  if (failed > 0 && trained == 0 && skipped == 0) {
    throw CommandFailure(fmt::format("training failed for every module ({}): the lines above say why", failed));
  }
}

// Unlike train(), errors inside the outer try are logged and the command returns normally.
void VIRNServer::clean_all_models() {
  run_as_model_owner(model_path, "clean_all_models");
  InterruptScope interrupt;
  try {
    // closedir runs on every way out, exceptions included. It is not called for a null pointer, so
    // errno still belongs to opendir below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(model_path.c_str()), closedir);
    if (!dir) {
      if (errno == ENOENT) return;  // nothing was ever trained here
      throw std::runtime_error(
          fmt::format("cannot list model directory '{}': {}", model_path, std::strerror(errno)));
    }
    // The names are copied before any work starts: a dirent is valid only until the next readdir,
    // and the directory may change while series are being cleaned.
    std::vector<std::string> entries;
    while (const dirent* entry = readdir(dir.get())) {
      // Leaves out "." and ".." along with every hidden entry.
      if (entry->d_name[0] != '.') entries.emplace_back(entry->d_name);
    }
    std::size_t cleaned = 0, skipped = 0;
    for (const std::string& name : entries) {
      if (interrupt.interrupted()) break;
      const std::string folder = file_names::series_folder(model_path, name);
      // One series that cannot be cleaned leaves the others to be cleaned.
      try {
        SeriesLock lock(folder, series_lock_timeout);
        with_corrupt_files_set_aside("clean_all_models", [&] {
          // Opened as it stands: cleaning deletes model files and changes
          // no setting.
          TavrixSeries series(folder);
          // The best model is read under the same lock that covers the deletion, so a consumer
          // cannot refit the series and choose another model in between.
          clean_model(folder, best_model_of(series));
        });
        ++cleaned;
      } catch (const std::exception& e) {
        log::error(fmt::format("[clean_all_models] Skipping {}: {}", folder, e.what()));
        ++skipped;
      }
    }
    log::info(fmt::format("[clean_all_models] {} series cleaned, {} model files deleted, {} skipped", cleaned,
                          deleted_model_files_, skipped));
  } catch (const std::exception& e) {
    log::error(fmt::format("[clean_all_models] {}", e.what()));
  }
}

// The caller must hold the series lock. Without a best model there is nothing to tell which files
// to keep, so none is deleted. An error ends the work on this series, is logged here and does not
// reach the caller; files deleted by then stay deleted.
void VIRNServer::clean_model(const std::string& folder, const std::optional<std::string>& best_model_id) {
  if (!best_model_id || best_model_id->empty()) return;
  log::debug(fmt::format("[clean_model] Deleting old model files for model {}", folder));
  try {
    const auto model_files = file_names::list_model_files(folder);
    // An empty optional is reported as a missing folder, with ENOENT named outright instead of
    // read from errno.
    if (!model_files) {
      throw std::runtime_error(
          fmt::format("cannot list series folder '{}': {}", folder, std::strerror(ENOENT)));
    }
    // The best model's info file and every side file named after it stay.
    const std::string keep = file_names::model_path(folder, *best_model_id);
    std::vector<std::string> doomed;
    for (const std::string& path : *model_files) {
      // rfind with position 0 tests whether the path starts with keep, whatever follows it; only
      // paths that do not are deleted.
      if (path.rfind(keep, 0) != 0) doomed.push_back(path);
    }
    for (const std::string& path : doomed) {
      if (std::remove(path.c_str()) != 0) {
        // Already gone, which is the wanted result; it is not counted as deleted.
        if (errno == ENOENT) continue;
        throw std::runtime_error(fmt::format("cannot delete model file '{}': {}", path, std::strerror(errno)));
      }
      // A member, so the count adds up over all series until clean_all_models prints it.
      ++deleted_model_files_;
    }
  } catch (const std::exception& e) {
    log::error(fmt::format("[clean_model] {}", e.what()));
  }
}

// The module stays text throughout, so its folder is looked up under the id exactly as written.
// Failures leave as CommandFailure with advice for the user.
std::optional<std::string> VIRNServer::forecast(const std::string& module, int periods) {
  run_as_model_owner(model_path, "forecast");
  std::optional<std::string> result;
  const std::string folder = series_folder(module);
  // Asking for a module VIRN has never recorded must not leave an empty
  // series folder behind.
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as not
  // there and gives the same message. The test must come before the lock.
  if (!std::filesystem::is_regular_file(file_names::data_path(folder), ec)) {
    throw CommandFailure(fmt::format(
        "module {} has no series in {}: train it with 'virn -t -m {}', or let VIRN record its values first", module,
        folder, module));
  }
  try {
    SeriesLock lock(folder, series_lock_timeout);
    with_corrupt_files_set_aside("forecast", [&] {
      // The series is read with its own settings: a forecast changes no
      // file, so the server's model settings are not laid over them.
      log::WarningSilencer quiet;
      result = forecast_to_json(functions::forecast(folder, periods));
    });
  } catch (const TavrixException& e) {
    log::debug(fmt::format("[forecast] {}", e.what()));
    const std::string why = e.what();
    // The cases are told apart by the exception's text, so these constants must stay equal to the
    // texts thrown.
    if (why == k_forecast_unsupported) {
      // The series keeps its own backend, which may differ from the server's setting. When the
      // setting is already prophet, it cannot be the one that refused, so iforest is named
      // instead.
      throw CommandFailure(fmt::format(
          "module {} cannot be forecast: its series uses the {} backend, which has no forecast (the prophet "
          "backend forecasts: set virnserver_backend prophet and train the module again)",
          module, model_backend == "prophet" ? "iforest" : model_backend));
    }
    if (why == k_model_not_fitted) {
      throw CommandFailure(fmt::format("module {} has no model yet: train it with 'virn -t -m {}'", module, module));
    }
    throw CommandFailure(fmt::format("module {} cannot be forecast yet: {}", module, why));
  } catch (const CommandFailure&) {
    // Passed on unchanged: it is a std::exception too, and the next handler would wrap its text in
    // a second message.
    throw;
  } catch (const std::exception& e) {
    log::error(fmt::format("[forecast] {}", e.what()));
    throw CommandFailure(fmt::format("forecast of module {} failed: {}", module, e.what()));
  }
  return result;
}

}  // namespace virn
