#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/row.hpp"
#include "util/parse_config.hpp"

// Access to the throwaway MariaDB server (scripts/mariadb-throwaway.sh) for
// tests labelled db. CTest starts the server before the first such test and
// passes its directory in VIRN_TEST_MARIADB_DIR; a test binary run by hand
// finds it the same way after `. <dir>/env`, or in <build>/mariadb.
//
// Loading this file points the client library's MYSQL_UNIX_PORT and
// MYSQL_TCP_PORT at that server, so every connection the code under test
// opens, and every process it starts, reaches it through the defaults.
namespace virn::testing {

class TestDatabase {
 public:
  // The server's directory; it holds `env` and `tavrix_server.conf`.
  static std::filesystem::path dir();
  // A ready-made VIRN configuration file with the four database keys.
  static std::filesystem::path config_path();
  // The four database keys of that file (dbuser, dbpass, dbhost, dbname),
  // and a virnserver_path in a temporary directory of this test process:
  // a test that names no model directory of its own must never write into
  // the default one, which may be a real installation's.
  static SettingsMap settings();
  // Writes a configuration file at `path`: the database keys, then `extra`
  // (one "key value" line each, so an extra key overrides a database key).
  static void write_config(const std::filesystem::path& path, const SettingsMap& extra = {});

  // Throws std::runtime_error with the way to fix it when the server does not
  // answer: a test must fail, not skip, without its database.
  static void require_running();

  // Runs one statement through its own connection and commits it.
  static void execute(const std::string& statement, const std::vector<DbValue>& params = {});
  static std::vector<Row> query(const std::string& statement, const std::vector<DbValue>& params = {});
  // Runs SQL as the server's root user (through the start script), for what
  // the test user may not do: users and grants.
  static void execute_as_root(const std::string& sql);
  // Empties the given tables, or all six host tables when none are named.
  static void truncate(std::initializer_list<std::string> tables = {});

  // Server outages for reconnection and fault tests. The socket and port stay
  // the same, and so does the data.
  static void restart_server();
  static void stop_server();
  static void start_server();

  // Inserts `count` modules flagged for the live pipeline, each with its
  // agent and a numeric state at `utimestamp` (all in one agent group). Ids
  // start at `first_id`; returns the module ids.
  static std::vector<std::int64_t> seed_flagged_modules(int count, std::int64_t utimestamp,
                                                        std::int64_t first_id = 1);
};

// Stops the server for the life of the object or until end(), and starts it
// again even when an expectation in between throws.
class ServerOutage {
 public:
  ServerOutage() { TestDatabase::stop_server(); }
  ~ServerOutage() {
    if (down_) TestDatabase::start_server();
  }
  ServerOutage(const ServerOutage&) = delete;
  ServerOutage& operator=(const ServerOutage&) = delete;
  void end() {
    TestDatabase::start_server();
    down_ = false;
  }

 private:
  bool down_ = true;
};

// Base fixture: fails SetUp when the server is down and starts every test with
// empty host tables.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace virn::testing
