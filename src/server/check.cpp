// `virn --check`: what an operator would otherwise learn one failed start
// at a time (or, for a missing grant, only when the first anomaly cannot be
// written), asked all at once and changing nothing.

#include "server/check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/statements.hpp"
#include "db/tavrix_db.hpp"
#include "server/live_instance.hpp"
#include "server/settings_check.hpp"
#include "server/virn_server.hpp"
#include "util/fd.hpp"
#include "util/parse_config.hpp"
#include "util/server_settings.hpp"

namespace virn {
namespace {

using Status = CheckResult::Status;

// Fills the fields by position (status, what, detail), so the order must stay that of CheckResult.
CheckResult ok(std::string what, std::string detail) { return {Status::ok, std::move(what), std::move(detail)}; }
CheckResult failed(std::string what, std::string detail) {
  return {Status::fail, std::move(what), std::move(detail)};
}

// Where the packaged unit lets the service write (its ReadWritePaths=).
constexpr const char* k_unit_model_path = "/var/spool/tavrix_data_in/models";

// The server's error codes a refused probe comes back with.
constexpr unsigned k_db_access_denied = 1044;
constexpr unsigned k_table_access_denied = 1142;
// Comes back when the account holds the privilege on some columns but not on one the statement
// names. check_grants treats it like the table denial, since a grant on the whole table cures
// both.
constexpr unsigned k_column_access_denied = 1143;
// This code and the next say that the schema or the database name is wrong, not the account, so
// check_grants reports them without proposing a GRANT.
constexpr unsigned k_unknown_column = 1054;
constexpr unsigned k_no_such_table = 1146;

// One privilege the server needs on one table, and a statement that needs
// exactly it. The writes name the columns the server writes, so a schema
// that lacks one is found too.
struct GrantProbe {
  // Groups the probes: check_grants gives one result per run of rows with the same table.
  const char* table;
  // Pasted as it stands into the proposed GRANT statement, so it must be spelt as SQL spells it.
  const char* privilege;
  // Prepared but not executed, so even the INSERT and UPDATE probes leave the tables as they were.
  const char* statement;
};

// Rows of one table must stand next to each other. A tserver row placed away from the others would
// give that table a second result and split its GRANT in two.
const GrantProbe k_grant_probes[] = {
    {"tagente_estado", "SELECT", "SELECT 1 FROM tagente_estado LIMIT 0"},
    {"tagente_modulo", "SELECT", "SELECT 1 FROM tagente_modulo LIMIT 0"},
    {"tagente", "SELECT", "SELECT 1 FROM tagente LIMIT 0"},
    {"tagente_datos", "SELECT", "SELECT 1 FROM tagente_datos LIMIT 0"},
    {"tevento", "INSERT", statements::k_event_insert},
    {"tserver", "SELECT", "SELECT 1 FROM tserver LIMIT 0"},
    {"tserver", "INSERT", statements::k_server_insert},
    {"tserver", "UPDATE", statements::k_server_beat},
};

// An id without an account entry, as after a deleted user, comes back as its number, for example
// "1001". The entry lives in storage that the next lookup may overwrite, so the name is copied
// into the returned string.
std::string user_name(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
}

// Falls back to the number as user_name does; chown accepts either form, so the proposed commands
// work with both.
std::string group_name(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

// "virn@localhost" as a GRANT statement names it: 'virn'@'localhost'.
std::string grantee(const std::string& current_user) {
  // Searches from the right because a user name may itself hold an '@': "a@b@localhost" becomes
  // 'a@b'@'localhost'. Text without any '@' is quoted whole.
  const auto at = current_user.rfind('@');
  if (at == std::string::npos) return fmt::format("'{}'", current_user);
  return fmt::format("'{}'@'{}'", current_user.substr(0, at), current_user.substr(at + 1));
}

// Prepares each probe and sorts the answers of one table into held, denied and other, which become
// a single result. Only DatabaseError from a probe is handled here; one thrown by the query for
// the current user leaves the function, and check_installation reports it as a failure of the
// grants as a whole.
std::vector<CheckResult> check_grants(TavrixDB& db, const std::string& database) {
  const DbValue current = db.get_value(statements::k_current_user);
  const auto* user = std::get_if<std::string>(&current);
  // Names the account the database matched the login to, which is the one a GRANT must address.
  // When the answer is not text, "?" stands in, so the probes still run.
  const std::string to = grantee(user != nullptr ? *user : "?");

  std::vector<CheckResult> results;
  // No increment here: the inner loop moves i past all rows of the table. It takes at least one
  // row each time, because the first compares equal to itself, so the outer loop ends.
  for (std::size_t i = 0; i < std::size(k_grant_probes);) {
    const char* table = k_grant_probes[i].table;
    std::string held;
    std::string denied;
    std::string other;
    for (; i < std::size(k_grant_probes) && std::strcmp(k_grant_probes[i].table, table) == 0; ++i) {
      const GrantProbe& probe = k_grant_probes[i];
      try {
        db.prepare_only(probe.statement);
        // The comma goes in only from the second privilege on, so tserver with everything granted
        // reads "SELECT, INSERT, UPDATE".
        held += (held.empty() ? "" : ", ") + std::string(probe.privilege);
      } catch (const DatabaseError& e) {
        switch (e.code()) {
          case k_table_access_denied:
          case k_column_access_denied:
          case k_db_access_denied:
            // The list serves both the message and the GRANT itself: with INSERT and UPDATE
            // refused on tserver, one statement grants "INSERT, UPDATE".
            denied += (denied.empty() ? "" : ", ") + std::string(probe.privilege);
            break;
          case k_no_such_table:
            other = fmt::format("there is no table {} in database '{}': is dbname the Tavrix database?", table,
                                database);
            break;
          case k_unknown_column:
            other = fmt::format("{} (the Tavrix schema is older than VIRN needs)", e.what());
            break;
          default:
            other = fmt::format("{} needs {}: {}", table, probe.privilege, e.what());
            break;
        }
      }
    }
    const std::string what = fmt::format("grants on {}", table);
    // A fault other than a denial goes first, since a GRANT on a missing table or column would not
    // mend it. If several probes of a table fail this way, the last one's text is shown.
    if (!other.empty()) {
      results.push_back(failed(what, other));
    } else if (!denied.empty()) {
      results.push_back(failed(what, fmt::format("{} lacks {}; as the database's administrator run: "
                                                 "GRANT {} ON `{}`.`{}` TO {}",
                                                 to, denied, denied, database, table, to)));
    } else {
      results.push_back(ok(what, held));
    }
  }
  return results;
}

// Entries below the model directory whose owner is not the directory's: a
// command run as root leaves such folders, which the service cannot write.
struct ForeignEntries {
  std::size_t count = 0;
  std::string first;  // "path (owner root)"
};

// Uses lstat so that a symbolic link is judged by its own owner and not by its target's. An entry
// that has vanished or cannot be examined is passed over. Only the first path is kept as an
// example; the rest just raise the count.
void note_foreign(const std::filesystem::path& path, uid_t owner, ForeignEntries& found) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == owner) return;
  if (found.count++ == 0) found.first = fmt::format("{} (owner {})", path.string(), user_name(st.st_uid));
}

// Judges the directory itself first, then the owners of what lies in it. A path that is missing,
// unreadable, not a directory, or refuses the test write returns at once with that single finding;
// wrong ownership or mode bits are recorded and the contents are still looked at.
std::vector<CheckResult> check_model_directory(const std::string& path) {
  const std::string what = fmt::format("model directory {}", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Kept at once, because the calls that build the message may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return {failed(what, fmt::format("does not exist; create it for the service's user, for example: "
                                       "install -d -o virn -g virn -m 0750 {}",
                                       path))};
    }
    return {failed(what, fmt::format("cannot be read: {}", std::strerror(error)))};
  }
  if (!S_ISDIR(st.st_mode)) return {failed(what, "is not a directory (virnserver_path names the directory)")};

  const std::string owner = user_name(st.st_uid);
  const std::string owner_group = fmt::format("{}:{}", owner, group_name(st.st_gid));
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a directory
  // with st_mode 040750 is shown as 0750.
  const unsigned mode = st.st_mode & 07777;
  std::vector<CheckResult> results;
  // Tested before the mode bits, since root's directory with mode 0700 would pass that test and
  // still be closed to the service's user.
  if (st.st_uid == 0) {
    results.push_back(failed(what, fmt::format("belongs to root (mode {:04o}), but the packaged service runs as "
                                               "user virn: chown -R virn:virn {}",
                                               mode, path)));
  } else if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    results.push_back(failed(what, fmt::format("owner {} cannot list and write it (mode {:04o}): chmod u+rwx {}",
                                               owner_group, mode, path)));
  } else {
    std::string detail = fmt::format("owner {}, mode {:04o}: the service must run as {}", owner_group, mode, owner);
    // Only the owner's own write proves it (a read-only mount, an ACL);
    // anyone else can only read the bits.
    if (::geteuid() == st.st_uid) {
      const std::string probe = fmt::format("{}/.virn-write-test.{}", path, ::getpid());
      const Fd probe_file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!probe_file) {
        return {failed(what, fmt::format("{} cannot write there: {}", owner, std::strerror(errno)))};
      }
      ::unlink(probe.c_str());
    }
    // Normalised first so that ".." cannot hide where the path leads: a path ending in
    // "models/../other" no longer starts with the unit's path. The note only extends the detail;
    // the result stays ok, since a drop-in can allow other places.
    if (!std::filesystem::path(path).lexically_normal().string().starts_with(k_unit_model_path)) {
      detail += fmt::format(" (the packaged unit writes only below {}: give it ReadWritePaths={} in a drop-in)",
                            k_unit_model_path, path);
    }
    results.push_back(ok(what, detail));
  }

  // Series folders and their files, one level down: enough for what a
  // command run as another user leaves.
  ForeignEntries foreign;
  // With an error code the iterator reports a directory it cannot open instead of throwing, which
  // would lose the results gathered so far.
  std::error_code ec;
  std::filesystem::directory_iterator folders(path, ec);
  if (ec) {
    // An ordinary user often cannot list a directory of mode 0750, which says nothing against the
    // installation. So this is not_checked and leaves the exit status alone.
    results.push_back({Status::not_checked, "model directory contents",
                       fmt::format("cannot list it as {}: {} (run the check as root or as {})",
                                   user_name(::geteuid()), ec.message(), owner)});
    return results;
  }
  for (const auto& entry : folders) {
    note_foreign(entry.path(), st.st_uid, foreign);
    std::error_code inner;
    // is_directory follows links, so links are excluded separately; otherwise the scan would judge
    // files outside the model directory. The link itself was already examined by note_foreign.
    if (!entry.is_directory(inner) || entry.is_symlink(inner)) continue;
    // Advances with increment and an error code because ++ throws when reading fails.
    for (std::filesystem::directory_iterator files(entry.path(), inner), end; !inner && files != end;
         files.increment(inner)) {
      note_foreign(files->path(), st.st_uid, foreign);
    }
  }
  if (foreign.count > 0) {
    results.push_back(failed("model directory contents",
                             fmt::format("{} series folders or files do not belong to {} (first: {}); the service "
                                         "cannot write them: chown -R {} {}",
                                         foreign.count, owner, foreign.first, owner_group, path)));
  } else {
    results.push_back(ok("model directory contents", fmt::format("every series belongs to {}", owner)));
  }
  return results;
}

// Another live instance with this server name. Not checked by this build yet:
// this is the one place that check belongs.
CheckResult check_other_instance(TavrixDB* db, const ServerSettings& settings) {
  const std::string what = fmt::format("another instance named '{}'", settings.server_name);
  if (db == nullptr) return {Status::not_checked, what, "not checked without the database"};
  try {
    // The text found describes the other instance and becomes the detail. A database error here
    // counts as a failure, while any other exception only leaves the check undone.
    if (const std::optional<std::string> other = find_live_instance(*db, settings.server_name, settings.model_path)) {
      return failed(what, *other);
    }
  } catch (const DatabaseError& e) {
    return failed(what, e.what());
  } catch (const std::exception& e) {
    // The model directory's own check has said what is wrong with it.
    return {Status::not_checked, what, e.what()};
  }
  return ok(what, "none runs");
}

}  // namespace

// Only an unreadable configuration file ends the run early, since everything else depends on it.
// Later faults are recorded and the next check goes on, so one run shows as many problems as it
// can.
std::vector<CheckResult> check_installation(const std::string& conf_path) {
  std::vector<CheckResult> results;
  SettingsMap file;
  try {
    file = parse_config(conf_path);
    results.push_back(ok(fmt::format("configuration {}", conf_path), "read"));
  } catch (const std::exception& e) {
    results.push_back(failed(fmt::format("configuration {}", conf_path), e.what()));
    return results;
  }

  std::optional<ServerSettings> settings;
  try {
    // Assigned before the bounds are checked: if one of those checks throws, settings still holds
    // the values read, and the model directory and the other instance are checked all the same.
    settings = read_server_settings(file);
    check_server_settings(file, *settings, false);
    const std::int64_t mode = server_mode(file);
    // The number of consumers matters only when the service will work; with mode 0 it idles.
    if (mode != 0) check_consumer_count(settings->threads);
    results.push_back(ok("settings", mode != 0 ? "as the start checks them"
                                               : "as the start checks them; virnserver is 0, so the "
                                                 "service starts but only idles (set virnserver 1)"));
  } catch (const std::exception& e) {
    results.push_back(failed("settings", e.what()));
  }

  std::unique_ptr<TavrixDB> db;
  // A missing key gives an empty text, so a message can be built without find failing.
  const auto setting = [&file](const char* key) {
    const auto found = file.find(key);
    return found != file.end() ? found->second : std::string();
  };
  try {
    db = std::make_unique<TavrixDB>(file);
    results.push_back(ok("database login", fmt::format("connected to '{}' on {}", setting("dbname"),
                                                       setting("dbhost"))));
  } catch (const DatabaseError& e) {
    results.push_back(failed("database login", fmt::format("{} (check dbhost, dbport, dbname, dbuser and dbpass, "
                                                           "and that the database is up)",
                                                           e.what())));
  }
  // Without a login the grants get no result of their own; the failed login already explains it.
  if (db) {
    try {
      for (CheckResult& grant : check_grants(*db, setting("dbname"))) results.push_back(std::move(grant));
    } catch (const DatabaseError& e) {
      results.push_back(failed("grants", e.what()));
    }
  }

  if (settings) {
    for (CheckResult& found : check_model_directory(settings->model_path)) results.push_back(std::move(found));
    // The pointer is null after a failed login, and check_other_instance then answers not_checked.
    results.push_back(check_other_instance(db.get(), *settings));
  }
  return results;
}

std::string check_report(const std::vector<CheckResult>& results) {
  std::string text;
  for (const CheckResult& result : results) {
    // The marks are all four characters wide, so the names after them line up.
    const char* mark = result.status == Status::ok ? "ok  " : result.status == Status::fail ? "FAIL" : "--  ";
    text += fmt::format("{} {}: {}\n", mark, result.what, result.detail);
  }
  return text;
}

// Results marked not_checked do not count as failures, and an empty list gives 0.
int check_exit_status(const std::vector<CheckResult>& results) {
  for (const CheckResult& result : results) {
    if (result.status == Status::fail) return 1;
  }
  return 0;
}

}  // namespace virn
