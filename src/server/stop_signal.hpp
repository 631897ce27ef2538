#pragma once

namespace virn {

// The main process's reaction to SIGINT, SIGQUIT and SIGTERM. The handler only
// clears the running flag, counts the signal and wakes the registered sleeper:
// all of it safe in an asynchronous signal context. Logging is left to the
// main flow, which asks for the count (take_stop_signals) whenever it can.
//
// Installed in the main process only, after the workers have been forked, so
// that they keep the default dispositions.
class StopSignalHandler {
 public:
  // Installs the handler for the three signals and resets the running flag and
  // the count (nothing but the handler ever changes them, so they cannot hold
  // anything older than this installation). The previous dispositions come
  // back when the object ends.
  StopSignalHandler();
  ~StopSignalHandler();
  StopSignalHandler(const StopSignalHandler&) = delete;
  StopSignalHandler& operator=(const StopSignalHandler&) = delete;
};

// What a stop signal wakes while the object lives: typically the server whose
// sleep the main loop is in. `T::wake_up` must be async-signal-safe. The
// object must end before `T` does, so that no signal reaches a dead object.
class StopWakeTarget {
 public:
  template <typename T>
  explicit StopWakeTarget(T& sleeper)
      : wake_([](void* object) { static_cast<T*>(object)->wake_up(); }), object_(&sleeper) {
    attach();
  }
  ~StopWakeTarget();
  StopWakeTarget(const StopWakeTarget&) = delete;
  StopWakeTarget& operator=(const StopWakeTarget&) = delete;

  void wake() const { wake_(object_); }

 private:
  void attach();
  void (*wake_)(void*);
  void* object_;
};

// False once a stop signal has arrived since the handler was installed.
bool stop_running();

// The number of stop signals received since the previous call; each one is
// owed a line in the log.
unsigned take_stop_signals();

}  // namespace virn
