/*
 * Raises real signals in the test process and checks what the stop and reload handlers leave
 * behind: the running flag, the count of stop signals, the reload request and the calls on a
 * Sleeper. Handlers and wake targets act for as long as their objects live, so the inner blocks
 * end them at a chosen point. Afterwards the previous dispositions must be back.
 */
#include "server/stop_signal.hpp"

#include "server/reload_signal.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace virn {
namespace {

struct Sleeper {
  int wake_ups = 0;
  int reload_wake_ups = 0;
  void wake_up() { ++wake_ups; }
  void wake_for_reload() { ++reload_wake_ups; }
};

sighandler_t current_disposition(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST(StopSignalTest, EachStopSignalIsCountedClearsTheFlagAndWakesTheSleeper) {
  Sleeper sleeper;
  {
    const StopSignalHandler handler;
    const StopWakeTarget target(sleeper);
    EXPECT_TRUE(stop_running());
    // Reading the count also resets it, so each signal is reported once.
    EXPECT_EQ(take_stop_signals(), 0u);

    raise(SIGTERM);
    EXPECT_FALSE(stop_running());
    EXPECT_EQ(sleeper.wake_ups, 1);
    EXPECT_EQ(take_stop_signals(), 1u);
    EXPECT_EQ(take_stop_signals(), 0u);

    raise(SIGINT);
    raise(SIGQUIT);
    EXPECT_EQ(sleeper.wake_ups, 3);
    EXPECT_EQ(take_stop_signals(), 2u);
  }
  // A fresh installation starts running again with nothing owed.
  const StopSignalHandler handler;
  EXPECT_TRUE(stop_running());
  EXPECT_EQ(take_stop_signals(), 0u);
}

TEST(StopSignalTest, EndedWakeTargetIsNoLongerCalled) {
  const StopSignalHandler handler;
  Sleeper sleeper;
  { const StopWakeTarget target(sleeper); }
  // The handler outlives its target here: the signal is still counted and clears the flag, but the
  // Sleeper is left alone.
  raise(SIGTERM);
  EXPECT_EQ(sleeper.wake_ups, 0);
  EXPECT_FALSE(stop_running());
  EXPECT_EQ(take_stop_signals(), 1u);
}

TEST(StopSignalTest, PreviousDispositionsComeBack) {
  // The later comparisons assume default dispositions, so the test stops if another handler is
  // already in place.
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) ASSERT_EQ(current_disposition(signal), SIG_DFL);
  {
    const StopSignalHandler handler;
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) EXPECT_NE(current_disposition(signal), SIG_DFL);
    // Other signals stay as they were.
    EXPECT_EQ(current_disposition(SIGHUP), SIG_DFL);
  }
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) EXPECT_EQ(current_disposition(signal), SIG_DFL);
}

TEST(ReloadSignalTest, SighupsAskForOneReloadAndWakeWithoutStopping) {
  Sleeper sleeper;
  {
    const StopSignalHandler stop;
    const ReloadSignalHandler handler;
    const ReloadWakeTarget target(sleeper);
    EXPECT_FALSE(take_reload_request());
    raise(SIGHUP);
    // Two signals before the request is taken merge into one reload, although each of them wakes
    // the sleeper.
    raise(SIGHUP);
    EXPECT_EQ(sleeper.reload_wake_ups, 2);
    EXPECT_EQ(sleeper.wake_ups, 0);
    EXPECT_TRUE(stop_running());
    EXPECT_EQ(take_stop_signals(), 0u);
    EXPECT_TRUE(take_reload_request());
    EXPECT_FALSE(take_reload_request());
  }
  EXPECT_EQ(current_disposition(SIGHUP), SIG_DFL);
}

}  // namespace
}  // namespace virn
