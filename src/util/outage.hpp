#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace virn {

// How a loop that keeps talking to the database (the heartbeat, the
// producer's poll, a consumer's connection) lives through the database going
// away: the first failure of an outage is logged, the retries that follow
// wait a growing pause and stay silent, and the first success after them
// logs that the database is back and how long it was gone. One object per
// loop and process; nothing is shared between processes.
class DatabaseOutage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds k_first_pause{1};
  static constexpr std::chrono::seconds k_max_pause{60};

  // `who` opens both lines and tells the loops apart in the one log all
  // processes share, e.g. "[VIRN] Heartbeat".
  explicit DatabaseOutage(std::string who);

  // A failed attempt. The first of an outage logs one warning with the
  // error; later ones log nothing. Returns the pause before the next
  // attempt: 1 s, doubling with each failure in a row, at most k_max_pause.
  std::chrono::seconds failed(const std::string& error, Clock::time_point now = Clock::now());
  // A successful attempt; after failures it logs one line with the
  // outage's length and the pauses start again from 1 s.
  void succeeded(Clock::time_point now = Clock::now());
  bool down() const { return since_.has_value(); }

 private:
  std::string who_;
  std::optional<Clock::time_point> since_;  // first failure of the outage under way
  std::chrono::seconds pause_{k_first_pause};
};

// A length of time for an operator: "0 s", "45 s", "3 min 5 s", "2 h 0 min",
// "3 d 4 h"; the two largest units, rounded down.
std::string outage_length_text(std::chrono::seconds length);

}  // namespace virn
