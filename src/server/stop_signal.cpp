#include "server/stop_signal.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace virn {
namespace {

constexpr int k_stop_signals[] = {SIGINT, SIGQUIT, SIGTERM};

// Read and written from the handler, hence lock-free atomics only.
std::atomic<bool> g_run{true};
std::atomic<unsigned> g_received{0};
std::atomic<const StopWakeTarget*> g_target{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<const StopWakeTarget*>::is_always_lock_free);

struct sigaction g_previous[std::size(k_stop_signals)];

extern "C" void on_stop_signal(int /*signal*/) {
  const int saved_errno = errno;
  // Count first, then the flag: whoever sees the flag cleared also sees the
  // count of the signal that cleared it. The wake-up comes last, so a sleeper
  // that wakes finds both.
  g_received.fetch_add(1);
  g_run.store(false);
  if (const StopWakeTarget* target = g_target.load(); target != nullptr) target->wake();
  errno = saved_errno;
}

}  // namespace

StopSignalHandler::StopSignalHandler() {
  g_run.store(true);
  g_received.store(0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted system calls so that a heartbeat under way (database
  // I/O) finishes; the sleep is ended by the wake-up, not by EINTR.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(k_stop_signals); ++i) sigaction(k_stop_signals[i], &action, &g_previous[i]);
}

StopSignalHandler::~StopSignalHandler() {
  for (std::size_t i = 0; i < std::size(k_stop_signals); ++i) sigaction(k_stop_signals[i], &g_previous[i], nullptr);
}

void StopWakeTarget::attach() { g_target.store(this); }

StopWakeTarget::~StopWakeTarget() {
  const StopWakeTarget* self = this;
  g_target.compare_exchange_strong(self, nullptr);
}

bool stop_running() { return g_run.load(); }

unsigned take_stop_signals() { return g_received.exchange(0); }

}  // namespace virn
