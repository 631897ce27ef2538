#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace virn {

class TavrixDB;

// One servername, one running server. Two instances under one name would
// each judge every module (every anomaly written twice), and the one that
// stops would mark the other's row down. Two signs tell of another
// instance: a process on this host holding the model directory (an fcntl
// lock on its ".virn-server.lock", which names the holder's host, pid and
// servername), and a row of the name whose heartbeat another process keeps
// advancing. A server that crashed shows neither: its lock ended with its
// process and its heartbeat stands still.

// The name of the lock file inside the model directory (a dot file: the
// series listings skip it).
extern const char* const k_instance_lock_file;

// What another instance running as `server_name` looks like from here, or
// none: a description naming the name, where the other runs when known and
// what to change. A row that may be live is watched for a little over one
// of its periods (at most k_longest_instance_watch + 2 seconds). Only reads:
// for a check before any start. Database failures pass to the caller.
std::optional<std::string> find_live_instance(TavrixDB& db, const std::string& server_name,
                                              const std::string& model_path);

// The same for a server that starts: the model directory's lock is taken
// and held until the process ends (workers forked later do not hold it), so
// that a later start sees this one (a model directory that does not exist
// is not locked: the start creates it first). A lock file that cannot be
// opened throws std::runtime_error.
std::optional<std::string> claim_instance(TavrixDB& db, const std::string& server_name, const std::string& model_path);

constexpr std::int64_t k_longest_instance_watch = 300;

}  // namespace virn
