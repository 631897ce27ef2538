#include "server/reload_signal.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace virn {
namespace {

// Read and written from the handler, hence lock-free atomics only.
std::atomic<bool> g_requested{false};
std::atomic<const ReloadWakeTarget*> g_target{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<const ReloadWakeTarget*>::is_always_lock_free);

struct sigaction g_previous;

extern "C" void on_reload_signal(int /*signal*/) {
  const int saved_errno = errno;
  // The request before the wake-up: a sleeper that wakes finds it.
  g_requested.store(true);
  if (const ReloadWakeTarget* target = g_target.load(); target != nullptr) target->wake();
  errno = saved_errno;
}

}  // namespace

ReloadSignalHandler::ReloadSignalHandler() {
  g_requested.store(false);
  struct sigaction action {};
  action.sa_handler = on_reload_signal;
  sigemptyset(&action.sa_mask);
  // A heartbeat under way (database I/O) goes on; the sleep ends by the
  // wake-up.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, &g_previous);
}

ReloadSignalHandler::~ReloadSignalHandler() { sigaction(SIGHUP, &g_previous, nullptr); }

void ReloadWakeTarget::attach() { g_target.store(this); }

ReloadWakeTarget::~ReloadWakeTarget() {
  const ReloadWakeTarget* self = this;
  g_target.compare_exchange_strong(self, nullptr);
}

bool take_reload_request() { return g_requested.exchange(false); }

}  // namespace virn
