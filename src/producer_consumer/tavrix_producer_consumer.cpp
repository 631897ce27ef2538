#include "producer_consumer/tavrix_producer_consumer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "db/statements.hpp"
#include "producer_consumer/task_queue.hpp"
#include "producer_consumer/worker_signals.hpp"
#include "util/log.hpp"
#include "util/process_title.hpp"
#include "virn_version.hpp"

namespace virn {
namespace {

// "%Y-%m-%d %H:%M:%S" in local time, the form of tserver's time columns.
std::string local_time_text() {
  // The clock Timestamp::now() reads: std::time() reads a coarser one that
  // can still show the second before, so a heartbeat written right after a
  // Timestamp::now() could be stamped a second before it.
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  const std::time_t now = clock.tv_sec;
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

TavrixProducerConsumer::TavrixProducerConsumer(const SettingsMap& file)
    : config(file), db(std::make_unique<TavrixDB>(config)) {
  settings = read_server_settings(config);
  keepalive = settings.keepalive;
  last_start = local_time_text();
  master = 0;
  queue = std::make_shared<TaskQueue>();
  queue_size = 0;
  run = true;
  server_id = 0;
  server_interval = settings.server_threshold;
  server_name = settings.server_name;
  consumer_count = 1;

  owner_pid_ = ::getpid();
  sleep_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sleep_fd_) throw std::system_error(errno, std::generic_category(), "eventfd for the main loop's sleep");
  reload_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reload_fd_) throw std::system_error(errno, std::generic_category(), "eventfd for a reload");
  static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the counters cross processes");
  counters_ = std::make_unique<counters::SharedTable>();
  counters::use_slot(&counters_->slot(0));
}

TavrixProducerConsumer::~TavrixProducerConsumer() {
  // A forked copy that unwinds (it should leave by _exit) must not stop its
  // siblings: only the process that started them does.
  if (!process_list.empty() && ::getpid() == owner_pid_) {
    log::debug("[ProducerConsumer] Stopping producer/consumer processes...");
    std::vector<pid_t> started = process_list;
    started.push_back(console_pid_);
    for (const pid_t pid : started) {
      if (pid <= 0) continue;  // ended, waiting for its restart
      ::kill(pid, SIGTERM);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    process_list.clear();
    console_pid_ = 0;
    // The last act of a stopped server: marked down, its modules move to the
    // other servers at their next poll instead of when its heartbeat ages.
    // Only while the row still holds this server's last heartbeat: one that
    // another process has written since is that process's to mark.
    if (server_id != 0 && db && !last_beat_.empty()) {
      try {
        db->update(statements::k_server_down, {server_id, last_beat_});
      } catch (const std::exception& e) {
        log::warning(fmt::format("[ProducerConsumer] Cannot mark the server row down: {}", e.what()));
      }
    }
  }
}

std::optional<std::int64_t> TavrixProducerConsumer::select_server_id() {
  const DbValue id = db->get_value(statements::k_server_id, {server_name, get_type()});
  if (is_null(id)) return std::nullopt;
  if (const auto* integer = std::get_if<std::int64_t>(&id)) return *integer;
  throw std::runtime_error("tserver.id_server is not an integer");
}

std::int64_t TavrixProducerConsumer::insert_server_id() {
  return db->insert(statements::k_server_insert, {server_name, get_type()});
}

void TavrixProducerConsumer::start() {
  const auto found = select_server_id();
  server_id = found && *found != 0 ? *found : insert_server_id();

  log::debug("[ProducerConsumer] Starting producer process.");
  _run_worker(&TavrixProducerConsumer::_producer);
  for (std::int64_t i = 0; i < consumer_count; ++i) {
    log::debug(fmt::format("[ProducerConsumer] Starting consumer process {}.", i));
    _run_worker(&TavrixProducerConsumer::_consumer);
  }
  _supervise_console();
}

void TavrixProducerConsumer::update() {
  queue_size = shared_->batch.load();
  // Local time, as every Tavrix server writes it: other servers never read
  // it as a time, only watch it change.
  const std::string beat = local_time_text();
  db->update(
      statements::k_server_beat,
      {std::int64_t{1}, beat, master, last_start, std::string(k_version), consumer_count, queue_size, keepalive,
       server_id});
  last_beat_ = beat;
}

void TavrixProducerConsumer::sleep() { sleep(std::chrono::seconds(keepalive)); }

void TavrixProducerConsumer::sleep(std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  // Capped at a year, far beyond any sensible keepalive, so that the
  // deadline cannot overflow the clock.
  const std::int64_t seconds = std::clamp<std::int64_t>(std::min<std::int64_t>(keepalive, limit.count()), 0,
                                                        366LL * 24 * 3600);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll takes an int of milliseconds: long keepalives wait in slices.
    const int slice = static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
    // Slices of a second at most, so that a dead worker is restarted soon.
    const int slice_with_supervision = std::min(slice, 1000);
    pollfd pfds[2] = {{sleep_fd_.get(), POLLIN, 0}, {reload_fd_.get(), POLLIN, 0}};
    const int ready = ::poll(pfds, 2, slice_with_supervision);
    if (ready > 0) {
      // Emptied, so that the sleep after the reload waits again.
      if (pfds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(reload_fd_.get(), &count, sizeof count);
      }
      return;
    }
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "sleep");
    supervise_workers();
    if (ready == 0 && left <= slice_with_supervision) return;
  }
}

bool TavrixProducerConsumer::_woken() const {
  pollfd pfd{sleep_fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

bool TavrixProducerConsumer::_reap(WorkerRecord& worker, pid_t& pid, bool wanted, bool& ordered,
                                   const std::string& unwanted_because) {
  using Clock = std::chrono::steady_clock;
  ordered = false;
  int status = 0;
  const pid_t ended_pid = pid;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;  // still running
  pid = 0;
  const auto now = Clock::now();
  const std::string how =
      WIFSIGNALED(status) ? fmt::format("was killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)))
                          : fmt::format("ended with status {}", WEXITSTATUS(status));
  if (worker.stopping) {
    worker.stopping = false;
    worker.restart_at = now;
    ordered = true;
    log::info(wanted ? fmt::format("[ProducerConsumer] {} (pid {}) stopped for the new settings; starting it again",
                                   worker.name, ended_pid)
                     : fmt::format("[ProducerConsumer] {} (pid {}) stopped: {}", worker.name, ended_pid,
                                   unwanted_because));
  } else if (!wanted) {
    log::error(fmt::format("[ProducerConsumer] {} (pid {}) {}", worker.name, ended_pid, how));
  } else {
    // A worker that ran for a while before it died gets a fresh start;
    // one that dies again and again waits longer each time.
    const bool quick = now - worker.started < k_quick_death;
    worker.quick_deaths = quick ? worker.quick_deaths + 1 : 0;
    const std::int64_t pause =
        worker.quick_deaths <= 1
            ? 0
            : std::min<std::int64_t>(std::int64_t{1} << std::min<std::int64_t>(worker.quick_deaths - 2, 10),
                                     k_max_restart_pause);
    worker.restart_at = now + std::chrono::seconds(pause);
    log::error(fmt::format("[ProducerConsumer] {} (pid {}) {}; restarting it{} (restart {})", worker.name, ended_pid,
                           how, pause > 0 ? fmt::format(" in {} s", pause) : std::string(), worker.restarts + 1));
  }
  return true;
}

void TavrixProducerConsumer::_restart_when_due(WorkerRecord& worker, pid_t& pid, bool ordered) {
  const auto now = std::chrono::steady_clock::now();
  if (pid != 0 || now < worker.restart_at) return;
  try {
    pid = _fork_worker(worker.body, worker.title, worker.counter_slot);
    worker.started = std::chrono::steady_clock::now();
    worker.stale = false;
    if (!ordered) {
      ++worker.restarts;
      counters::add(counters::Counter::worker_restarts);
    }
  } catch (const std::exception& e) {
    log::error(fmt::format("[ProducerConsumer] Cannot restart {}: {}", worker.name, e.what()));
    worker.restart_at = now + std::chrono::seconds(1);
  }
}

void TavrixProducerConsumer::supervise_workers() {
  // During the stop the workers end on purpose (a signal to the whole group
  // reaches them with the main process): they are reaped by the end of life.
  if (::getpid() != owner_pid_ || _woken()) return;
  // The producer and the consumers the settings ask for; a slot beyond them
  // is not started again once its worker has ended.
  const std::size_t wanted = 1 + static_cast<std::size_t>(std::max<std::int64_t>(consumer_count, 0));
  const std::string beyond_count = fmt::format("virnserver_threads is now {}", wanted - 1);
  for (std::size_t i = 0; i < process_list.size() && i < workers_.size(); ++i) {
    WorkerRecord& worker = workers_[i];
    bool ordered = false;  // ended on an order to stop: no failure, no pause
    if (process_list[i] > 0 && !_reap(worker, process_list[i], i < wanted, ordered, beyond_count)) continue;
    if (process_list[i] == 0 && i < wanted) {
      // The stop may have come while the worker died (a Ctrl-C reaches the
      // whole process group): nothing is restarted then.
      if (_woken()) return;
      _restart_when_due(worker, process_list[i], ordered);
    }
  }
  // Slots beyond the count go once their workers have ended, from the end,
  // so that every other keeps its place and name.
  while (process_list.size() > wanted && process_list.back() == 0 && workers_.size() == process_list.size()) {
    process_list.pop_back();
    workers_.pop_back();
  }
  _supervise_console();
  // One worker at a time is restarted for new settings, so the others keep
  // taking rows meanwhile.
  for (std::size_t i = 0; i < wanted && i < process_list.size(); ++i) {
    if (workers_[i].stopping) return;
  }
  for (std::size_t i = 0; i < wanted && i < process_list.size(); ++i) {
    if (process_list[i] > 0 && workers_[i].stale) {
      workers_[i].stale = false;
      workers_[i].stopping = ::kill(process_list[i], SIGINT) == 0;
      return;
    }
  }
}

void TavrixProducerConsumer::_supervise_console() {
  // Only once the server has started: before, there is nothing to serve.
  if (process_list.empty()) return;
  const bool wanted = _wants_console();
  bool ordered = false;
  if (console_pid_ > 0 && !_reap(console_, console_pid_, wanted, ordered, "virnserver_http is now empty")) {
    // Running: stopped when no longer wanted, started afresh when stale. It
    // holds no work, so it need not wait for the other workers.
    if ((!wanted || console_.stale) && !console_.stopping) {
      console_.stale = false;
      console_.stopping = ::kill(console_pid_, SIGINT) == 0;
    }
    return;
  }
  if (console_pid_ == 0 && wanted && !_woken()) {
    if (!console_.body) {
      console_.body = &TavrixProducerConsumer::_console;
      console_.name = "Console process";
      console_.title = "virn-console";
      console_.counter_slot = 1;
      console_.restart_at = std::chrono::steady_clock::now();
      log::debug("[ProducerConsumer] Starting console process.");
      ordered = true;
    }
    _restart_when_due(console_, console_pid_, ordered);
  }
}

void TavrixProducerConsumer::restart_workers(bool producer, bool consumers, bool console) {
  if (process_list.empty() || ::getpid() != owner_pid_) return;
  const std::size_t wanted = 1 + static_cast<std::size_t>(std::max<std::int64_t>(consumer_count, 0));
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (i == 0 ? producer : consumers) workers_[i].stale = true;
  }
  if (console && console_pid_ > 0) console_.stale = true;
  for (std::size_t i = wanted; i < process_list.size(); ++i) {
    if (process_list[i] > 0 && !workers_[i].stopping) workers_[i].stopping = ::kill(process_list[i], SIGINT) == 0;
  }
  while (workers_.size() < wanted) {
    log::debug(fmt::format("[ProducerConsumer] Starting consumer process {}.", workers_.size() - 1));
    _run_worker(&TavrixProducerConsumer::_consumer);
  }
  supervise_workers();
}

void TavrixProducerConsumer::wake_for_reload() {
  const std::uint64_t one = 1;
  // As in wake_up: a full counter means a reload is asked already.
  [[maybe_unused]] const auto n = ::write(reload_fd_.get(), &one, sizeof one);
}

void TavrixProducerConsumer::wake_up() {
  const std::uint64_t one = 1;
  // Nothing to do about a failure here: it runs in a signal handler, and the
  // only possible one (counter full) means it is already set.
  [[maybe_unused]] const auto n = ::write(sleep_fd_.get(), &one, sizeof one);
}

void TavrixProducerConsumer::_put_all(const std::vector<const Row*>& rows, std::optional<std::int64_t> oldest_state) {
  queue->put_all(rows);
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t put = shared_->put.fetch_add(count) + count;
  if (count > 0 && oldest_state) {
    const std::int64_t index = shared_->batches_put.load(std::memory_order_relaxed);
    auto& batch = shared_->batches[static_cast<std::size_t>(index) % shared_->batches.size()];
    batch.oldest_state.store(*oldest_state, std::memory_order_relaxed);
    batch.end.store(put, std::memory_order_relaxed);
    shared_->batches_put.store(index + 1, std::memory_order_release);
  }
  const std::int64_t waiting = put - shared_->taken.load();
  // Idle cycles stay out of the debug log; a batch, or rows still waiting
  // from earlier ones, show how far the consumers lag behind.
  if (count > 0 || waiting > 0) {
    log::debug(fmt::format("[ProducerConsumer] Queued {} rows; {} rows wait in the queue.", count, waiting));
  }
}

std::optional<Row> TavrixProducerConsumer::_take() {
  if (worker_signals::interrupted()) return std::nullopt;
  std::optional<Row> row = queue->take(worker_signals::wait_mask());
  if (row) shared_->taken.fetch_add(1);
  return row;
}

std::int64_t TavrixProducerConsumer::waiting_rows() const { return shared_->put.load() - shared_->taken.load(); }

double TavrixProducerConsumer::oldest_waiting_state_age() const {
  const std::int64_t taken = shared_->taken.load();
  const std::int64_t batches = shared_->batches_put.load(std::memory_order_acquire);
  const auto kept = static_cast<std::int64_t>(shared_->batches.size());
  // The queue hands rows out in the order they were put: the first batch
  // not wholly taken holds the oldest waiting state. A batch that a newer
  // one has overwritten in the ring is read as the oldest one kept.
  for (std::int64_t index = std::max<std::int64_t>(0, batches - kept); index < batches; ++index) {
    const auto& batch = shared_->batches[static_cast<std::size_t>(index) % shared_->batches.size()];
    if (batch.end.load(std::memory_order_relaxed) <= taken) continue;
    const std::int64_t oldest = batch.oldest_state.load(std::memory_order_relaxed);
    return std::max(0.0, static_cast<double>(std::time(nullptr) - oldest));
  }
  return 0;
}

counters::Totals TavrixProducerConsumer::counter_totals() const { return counters_->totals(); }

void TavrixProducerConsumer::_publish_queue_size(std::int64_t count) {
  queue_size = count;
  shared_->batch.store(count);
}

bool TavrixProducerConsumer::_pause(std::int64_t seconds) { return worker_signals::pause(seconds); }

bool TavrixProducerConsumer::_pause_for(std::chrono::milliseconds span) { return worker_signals::pause_for(span); }

void TavrixProducerConsumer::_save_producer_cursor(std::int64_t cursor) { shared_->producer_cursor.store(cursor); }

std::int64_t TavrixProducerConsumer::_producer_cursor() const { return shared_->producer_cursor.load(); }

void TavrixProducerConsumer::_run_worker(WorkerBody body) {
  WorkerRecord worker;
  worker.body = body;
  worker.name = workers_.empty() ? std::string("Producer process")
                                 : fmt::format("Consumer process {}", workers_.size() - 1);
  worker.title = workers_.empty() ? std::string("virn-producer")
                                  : fmt::format("virn-consumer{}", workers_.size() - 1);
  worker.started = std::chrono::steady_clock::now();
  worker.counter_slot = 2 + workers_.size();
  process_list.push_back(_fork_worker(body, worker.title, worker.counter_slot));
  workers_.push_back(std::move(worker));
}

pid_t TavrixProducerConsumer::_fork_worker(WorkerBody body, const std::string& title, std::size_t slot) {
  // "virn-consumer1" as the process name, "virn: consumer 1" as the command line.
  std::string display = "virn: " + title.substr(5);
  if (const auto digits = display.find_first_of("0123456789"); digits != std::string::npos) {
    display.insert(digits, " ");
  }
  const pid_t parent = ::getpid();
  // Every signal is held across the fork: one that reaches the new worker
  // before it has set its own dispositions waits for them instead of meeting
  // the parent's.
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid != 0) sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw std::system_error(fork_errno, std::generic_category(), "fork of a worker process");
  if (pid == 0) {
    // Signals before anything else, then drop what belongs to the parent: the
    // connection is its session, and closing our copy would end it.
    worker_signals::enter_worker(parent);
    // `ps` and `top` then tell the workers apart.
    process_title::set(display, title);
    counters::use_slot(&counters_->slot(slot));
    if (db) db->abandon();
    int status = 0;
    try {
      (this->*body)();
      // A producer that leaves on an order to stop (its restart for new
      // settings) first hands the rows it has queued to the socket, which
      // outlives it; the next producer does not queue them again.
      queue->flush();
    } catch (const std::exception& e) {
      log::error(fmt::format("[ProducerConsumer] Worker process failed: {}", e.what()));
      status = 1;
    } catch (...) {
      log::error("[ProducerConsumer] Worker process failed");
      status = 1;
    }
    // No destructors of the parent's objects, no atexit handlers.
    ::_exit(status);
  }
  return pid;
}

}  // namespace virn
