#pragma once

#include <functional>
#include <string>

#include "prophet/diagnostics.hpp"

namespace virn {

// A runner for the cut-off fits of a Prophet cross-validation that forks up
// to `workers` processes (0: one per online core), never more than there are
// tasks nor than the host-wide slots it gets (see set_cv_slots); with one
// slot or fewer it runs the tasks in the calling process. Of n workers, the
// w-th runs tasks w, w + n, ... and sends their results back through a pipe,
// all at once when the last is done. A worker dies with its caller, and
// every worker has been waited for when the runner returns, also when it
// throws: with the failing task's message, or a std::runtime_error saying a
// worker process failed or sent too little.
prophet::TaskRunner forked_cv_runner(int workers = 0);

// Cut-off workers of all processes on the host that share `directory` hold
// at most `count` slots together (0: one per online core), so that several
// fits at once do not run more fit processes than there are cores. A runner
// waits until one slot is free, then takes as many more as are free, up to
// its worker count, and runs one worker per slot held: a fit alone still
// uses every core. A slot is an flock on "slot-{i}" in the directory, which
// the kernel drops however its holder ends. An empty directory switches the
// limit off, and so does one that cannot be made or is not the caller's own.
// The default is "/tmp/prophet-cv-slots-{uid}", one slot per core.
void set_cv_slots(std::string directory, int count = 0);

// Told of every change in the slots this process holds (+n taken, -n given
// back); for tests that watch the limit. Empty: nobody is told.
void set_cv_slot_observer(std::function<void(int)> observer);

}  // namespace virn
