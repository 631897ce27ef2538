/*
 * Tells whether another instance already runs under a servername or in its model directory, as a
 * refusal text or nothing when the way is free. Both entry points ask the lock file first, which
 * answers at once, and only then the database row, whose heartbeat may have to be watched for a
 * while. A start also takes the lock and records its descriptor in a process-wide map, which later
 * calls consult before opening the file.
 */
#include "server/live_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "db/statements.hpp"
#include "db/tavrix_db.hpp"
#include "server/membership.hpp"
#include "server/sample_row.hpp"
#include "server/virn_server.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace virn {

const char* const k_instance_lock_file = ".virn-server.lock";

namespace {


std::string lock_path(const std::string& model_path) {
  return (std::filesystem::path(model_path) / k_instance_lock_file).string();
}

// The buffer's last byte stays zero, so a name cut to fit still ends. "?" keeps the lock file's
// line at three fields.
std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

// The holder as its lock file names it: "host pid servername".
std::string holder_text(int fd, pid_t pid) {
  char text[512] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string content = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
  // Cut at the first two spaces only, so a servername may hold spaces itself: "web1 4711 my
  // server" gives host web1, pid 4711 and name "my server".
  const auto first = content.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : content.find(' ', first + 1);
  // An empty file, as between the holder's truncate and its write, leaves only the pid the kernel
  // reports with the lock.
  if (second == std::string::npos) return fmt::format("pid {}", pid);
  return fmt::format("servername '{}' on host {}, pid {}", content.substr(second + 1), content.substr(0, first),
                     content.substr(first + 1, second - first - 1));
}

std::string held_message(const std::string& server_name, const std::string& model_path, const std::string& holder) {
  return fmt::format(
      "another VIRN instance ({}) holds the model directory {}: this one, servername '{}', does not start. "
      "Stop the other instance, or give this one its own servername and virnserver_path",
      holder, model_path, server_name);
}

// Fds of the lock files this process holds: never closed, since closing any
// descriptor of the file would drop the process's lock on it.
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> held;
  return held;
}

// Another process's hold on the model directory, described; none when free.
// With `take`, the lock is taken and held for the process's life.
std::optional<std::string> lock_holder(const std::string& server_name, const std::string& model_path, bool take) {
  const std::string path = lock_path(model_path);
  // A process never conflicts with its own fcntl lock, so a probe would call the file free, and
  // closing the descriptor opened for it would drop the lock.
  if (held_locks().contains(path)) return std::nullopt;
  // A mere check creates no file and needs no write access: F_GETLK may ask about a write lock on
  // a read-only descriptor.
  Fd fd(::open(path.c_str(), (take ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644));
  if (!fd) {
    // No model directory yet: no instance can be using it.
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(fmt::format("cannot open the instance lock file {}: {}", path, std::strerror(errno)));
  }
  // Start and length stay 0, which covers the whole file however long it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK does not wait: a lock held elsewhere fails at once. The text is written only after the
  // lock is won, so a loser cannot overwrite the holder's name.
  if (take && ::fcntl(fd.get(), F_SETLK, &lock) == 0) {
    const std::string text = fmt::format("{} {} {}\n", host_name(), ::getpid(), server_name);
    // Emptied first, so that a shorter line leaves no tail of an older one. A failure costs only
    // the description; the lock is kept.
    if (::ftruncate(fd.get(), 0) != 0 || write_all(fd.get(), text.data(), text.size()) != 0) {
      log::warning(fmt::format("[VIRNServer] Cannot write {}: {}", path, std::strerror(errno)));
    }
    // Without release(), Fd would close the descriptor on return and so give up the lock.
    held_locks()[path] = fd.release();
    return std::nullopt;
  }
  if (take && errno != EAGAIN && errno != EACCES) {
    // A file system without locks: the row's heartbeat is the one sign left.
    log::warning(fmt::format("[VIRNServer] Cannot lock {}: {}", path, std::strerror(errno)));
    return std::nullopt;
  }
  // F_GETLK overwrites this: F_UNLCK if the lock could be had, else the lock in the way with its
  // owner's pid.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0) {
    throw std::runtime_error(fmt::format("cannot test the instance lock file {}: {}", path, std::strerror(errno)));
  }
  if (probe.l_type == F_UNLCK) {
    // Freed between the two calls: the other instance has just ended.
    return take ? lock_holder(server_name, model_path, take) : std::nullopt;
  }
  return held_message(server_name, model_path, holder_text(fd.get(), probe.l_pid));
}

std::optional<membership::RowSeen> read_own_row(TavrixDB& db, const std::string& server_name) {
  // Out of the transaction of the previous reading, whose snapshot would
  // show the heartbeat standing still.
  db.commit();
  const std::vector<Row> rows = db.sql(
      statements::k_server_heartbeat_of, {server_name, VIRNServer::k_server_type});
  if (rows.empty()) return std::nullopt;
  const Row& row = rows.front();
  membership::RowSeen seen;
  seen.name = server_name;
  const auto* status = std::get_if<std::int64_t>(&column(row, "status"));
  seen.up = status != nullptr && *status == 1;
  if (const auto* beat = std::get_if<std::string>(&column(row, "beat"))) seen.beat = *beat;
  if (const auto* period = std::get_if<std::int64_t>(&column(row, "period"))) seen.period = std::max<std::int64_t>(*period, 1);
  if (const auto* age = std::get_if<std::int64_t>(&column(row, "age"))) seen.age = *age;
  return seen;
}

// A row of the name whose heartbeat advances while this process watches.
std::optional<std::string> advancing_row(TavrixDB& db, const std::string& server_name) {
  using Clock = std::chrono::steady_clock;
  const std::optional<membership::RowSeen> first = read_own_row(db, server_name);
  if (!first || !membership::may_be_live(*first)) return std::nullopt;
  // A period of 60 gives 62 s, one of 600 is capped to 302 s.
  const std::int64_t wait = std::min(first->period, k_longest_instance_watch) + 2;
  log::info(fmt::format("[VIRNServer] The row of servername '{}' is marked up (keepalive {}): watching its "
                        "heartbeat for up to {} s in case another instance runs under this name",
                        server_name, first->beat, wait));
  const auto deadline = Clock::now() + std::chrono::seconds(wait);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(250)));
    const std::optional<membership::RowSeen> now = read_own_row(db, server_name);
    if (!now) return std::nullopt;
    // Compared with the first reading, not the one just before. A changed beat on a row now marked
    // down does not count.
    if (now->beat != first->beat && now->up) {
      return fmt::format(
          "another VIRN instance is running as servername '{}': its heartbeat in tserver advanced from {} to {} "
          "while this one waited (the other's host and pid are not recorded in the database). Stop the other "
          "instance, or give this one another servername",
          server_name, first->beat, now->beat);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_live_instance(TavrixDB& db, const std::string& server_name,
                                              const std::string& model_path) {
  if (auto holder = lock_holder(server_name, model_path, false)) return holder;
  return advancing_row(db, server_name);
}

// Once taken, the lock stays with this process even when the row then refuses the start or the
// database throws, as nothing removes an entry from the map.
std::optional<std::string> claim_instance(TavrixDB& db, const std::string& server_name, const std::string& model_path) {
  if (auto holder = lock_holder(server_name, model_path, true)) return holder;
  return advancing_row(db, server_name);
}

}  // namespace virn
