#include "producer_consumer/worker_signals.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace virn::worker_signals {
namespace {

volatile sig_atomic_t g_interrupted = 0;
bool g_in_worker = false;
sigset_t g_wait_mask;

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

void enter_worker(pid_t parent) {
  // Dispositions first, while everything is still blocked, so that no signal
  // meets a handler the main process installed for itself.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  // A hangup of the whole process group (the terminal closes) is the main
  // process's order to reload; a worker must live through it.
  action.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &action, nullptr);
  // No SA_RESTART: the wait that lets SIGINT in must return with EINTR.
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);

  g_interrupted = 0;
  g_in_worker = true;
  sigemptyset(&g_wait_mask);

  sigset_t outside_waits;
  sigemptyset(&outside_waits);
  sigaddset(&outside_waits, SIGINT);
  sigprocmask(SIG_SETMASK, &outside_waits, nullptr);

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the line above took effect.
  if (getppid() != parent) _exit(0);
}

bool interrupted() { return g_interrupted != 0; }

const sigset_t* wait_mask() { return g_in_worker ? &g_wait_mask : nullptr; }

bool pause(std::int64_t seconds) { return pause_for(std::chrono::seconds(std::max<std::int64_t>(seconds, 0))); }

bool pause_for(std::chrono::milliseconds span) {
  if (interrupted()) return false;
  timespec limit{};
  const std::int64_t ms = std::max<std::int64_t>(span.count(), 0);
  limit.tv_sec = static_cast<time_t>(ms / 1000);
  limit.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
  // ppoll without descriptors: a sleep during which SIGINT is let through.
  // In a worker only SIGINT has a handler, so an interrupted wait is the
  // order to stop; outside one, another handled signal just ends it early.
  ::ppoll(nullptr, 0, &limit, wait_mask());
  return !interrupted();
}

}  // namespace virn::worker_signals
