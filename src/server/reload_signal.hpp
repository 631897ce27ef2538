#pragma once

namespace virn {

// The main process's reaction to SIGHUP, the order to read the configuration
// file again. The handler only notes the request and wakes the registered
// sleeper; the main loop asks for the request (take_reload_request) after
// each sleep and does the reading itself.
//
// Installed in the main process only. The workers ignore SIGHUP, so a hangup
// sent to the whole process group reloads once and ends nothing.
class ReloadSignalHandler {
 public:
  // Installs the handler and forgets any request from an earlier
  // installation; the previous disposition comes back when the object ends.
  ReloadSignalHandler();
  ~ReloadSignalHandler();
  ReloadSignalHandler(const ReloadSignalHandler&) = delete;
  ReloadSignalHandler& operator=(const ReloadSignalHandler&) = delete;
};

// What SIGHUP wakes while the object lives. `T::wake_for_reload` must be
// async-signal-safe and must not turn the sleep into a stop. The object must
// end before `T` does.
class ReloadWakeTarget {
 public:
  template <typename T>
  explicit ReloadWakeTarget(T& sleeper)
      : wake_([](void* object) { static_cast<T*>(object)->wake_for_reload(); }), object_(&sleeper) {
    attach();
  }
  ~ReloadWakeTarget();
  ReloadWakeTarget(const ReloadWakeTarget&) = delete;
  ReloadWakeTarget& operator=(const ReloadWakeTarget&) = delete;

  void wake() const { wake_(object_); }

 private:
  void attach();
  void (*wake_)(void*);
  void* object_;
};

// True when SIGHUP arrived since the previous call. Several signals before
// the main loop looks ask for one reading: the file is read as it is then.
bool take_reload_request();

}  // namespace virn
