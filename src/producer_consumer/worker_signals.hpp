#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>

// Signal handling inside a forked worker process.
//
// SIGTERM and SIGQUIT keep their default effect: the worker ends at once.
// SIGHUP is ignored: it is the main process's order to reload, and a hangup
// sent to the whole process group must not end the workers.
// SIGINT is the order to stop: a minimal handler sets a flag, and SIGINT
// stays blocked except while the worker waits (for a queued row, or between
// two polls). So the body's loop sees the order when it next waits, after the
// row or cycle under way is finished, and never loses it between checking the
// flag and starting to wait.
namespace virn::worker_signals {

// First thing a freshly forked worker does. `parent` is the pid of the process
// that forked it: should that process die without stopping its workers, the
// worker gets SIGTERM rather than living on as an orphan.
void enter_worker(pid_t parent);

// True once SIGINT has reached this worker.
bool interrupted();

// The signal mask for a worker's waits (SIGINT let through), or null outside
// a worker, where waits keep the caller's mask.
const sigset_t* wait_mask();

// Waits `seconds` (nothing when zero or less, though a pending SIGINT still
// counts). Returns false when SIGINT arrived.
bool pause(std::int64_t seconds);
// The same for a span given in milliseconds.
bool pause_for(std::chrono::milliseconds span);

}  // namespace virn::worker_signals
