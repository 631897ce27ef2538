/*
 * Connects the tests to a throwaway MariaDB server that a shell script starts and stops. The
 * server's directory holds an env file, applied to this process during static initialisation, and
 * a configuration file, which settings() reads afresh on each call. The query helpers build a
 * short-lived TavrixDB from those settings, while root statements and server control go through
 * the script. The database fixture first checks that the server answers and then empties the host
 * tables, so each of its tests starts without rows from the one before.
 */
#include "support/mariadb.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "db/tavrix_db.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn::testing {

namespace {

// These are the tables emptied when truncate is called without names; a table that tests fill but
// that is not listed here keeps its rows between tests.
const char* const k_host_tables[] = {"tagente", "tagente_modulo", "tagente_estado",
                                     "tagente_datos", "tevento", "tserver"};

// Reads the `export KEY='value'` lines that the start script writes.
void apply_environment(const std::filesystem::path& dir) {
  // If the file is absent the stream yields no lines, so the environment stays as it was and no
  // error is raised here.
  std::ifstream in(dir / "env");
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    if (line.rfind(prefix, 0) != 0) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(prefix.size(), equals - prefix.size());
    std::string value = line.substr(equals + 1);
    // Only a matching outer pair of single quotes is removed: export A='b' gives key A and value
    // b, while an unquoted value is kept whole.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

// The client library reads MYSQL_UNIX_PORT and MYSQL_TCP_PORT once, when it
// first initialises, so they are set before any test runs.
const bool k_environment_applied = [] {
  // This runs during static initialisation, which works because dir() needs only getenv and a
  // compile-time path, not another static object that might not exist yet.
  apply_environment(TestDatabase::dir());
  return true;
}();

void run_script(const std::string& command) {
  (void)k_environment_applied;
  const std::string line = fmt::format("bash '{}/scripts/mariadb-throwaway.sh' {} '{}'", VIRN_SOURCE_DIR,
                                       command, TestDatabase::dir().string());
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

}  // namespace

std::filesystem::path TestDatabase::dir() {
  const char* given = std::getenv("VIRN_TEST_MARIADB_DIR");
  // A variable that is set but empty counts as unset and falls back to the build directory.
  if (given != nullptr && *given != '\0') return given;
  return std::filesystem::path(VIRN_BINARY_DIR) / "mariadb";
}

std::filesystem::path TestDatabase::config_path() { return dir() / "tavrix_server.conf"; }

SettingsMap TestDatabase::settings() {
  // Read here rather than through parse_config, so that a fault there does
  // not take every database test down with it.
  std::ifstream in(config_path());
  if (!in) {
    throw std::runtime_error(fmt::format(
        "no test database in {}: run the tests through ctest, or start one with "
        "scripts/mariadb-throwaway.sh start DIR and set VIRN_TEST_MARIADB_DIR=DIR",
        dir().string()));
  }
  SettingsMap settings;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first blank separates key from value, so "a b c" gives key a and value "b c". A
    // line without a blank is skipped.
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    settings[line.substr(0, blank)] = line.substr(blank + 1);
  }
  // The directory is created on the first call and shared by later ones in this process. A
  // virnserver_path in the configuration file takes precedence.
  static const TempDir k_models;
  settings.try_emplace("virnserver_path", (k_models.path() / "models").string());
  return settings;
}

void TestDatabase::write_config(const std::filesystem::path& path, const SettingsMap& extra) {
  std::ofstream out(path);
  for (const auto& [key, value] : settings()) out << key << ' ' << value << '\n';
  // Extra keys are appended rather than merged, so a key that is also in settings() appears twice,
  // with the extra value last.
  for (const auto& [key, value] : extra) out << key << ' ' << value << '\n';
  // Flushing before the test brings out write errors that would otherwise stay hidden in the
  // buffer until the destructor.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void TestDatabase::require_running() {
  (void)k_environment_applied;
  try {
    // Constructing the object is the whole probe. The error about a missing configuration file
    // comes from settings() and passes through unchanged.
    TavrixDB db(settings());
  } catch (const DatabaseError& e) {
    throw std::runtime_error(fmt::format("test database in {} does not answer: {}", dir().string(),
                                         e.what()));
  }
}

void TestDatabase::execute(const std::string& statement, const std::vector<DbValue>& params) {
  TavrixDB db(settings());
  db.update(statement, params);
}

std::vector<Row> TestDatabase::query(const std::string& statement, const std::vector<DbValue>& params) {
  TavrixDB db(settings());
  return db.sql(statement, params);
}

void TestDatabase::truncate(std::initializer_list<std::string> tables) {
  TavrixDB db(settings());
  if (tables.size() == 0) {
    for (const char* table : k_host_tables) db.update(fmt::format("TRUNCATE TABLE {}", table), {});
  } else {
    for (const std::string& table : tables) db.update(fmt::format("TRUNCATE TABLE {}", table), {});
  }
}

void TestDatabase::execute_as_root(const std::string& sql) {
  (void)k_environment_applied;
  const std::string line = fmt::format("bash '{}/scripts/mariadb-throwaway.sh' sql '{}'", VIRN_SOURCE_DIR,
                                       TestDatabase::dir().string());
  // The SQL goes in through standard input, so quotes inside it need no escaping for the shell.
  FILE* pipe = ::popen(line.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + line);
  const bool written = std::fwrite(sql.data(), 1, sql.size(), pipe) == sql.size();
  // pclose comes first in the condition so that it runs even after a short write; otherwise the
  // child process would not be waited for.
  if (::pclose(pipe) != 0 || !written) throw std::runtime_error("failed as root: " + sql);
}

void TestDatabase::restart_server() { run_script("restart"); }
void TestDatabase::stop_server() { run_script("down"); }
void TestDatabase::start_server() { run_script("up"); }

std::vector<std::int64_t> TestDatabase::seed_flagged_modules(int count, std::int64_t utimestamp,
                                                             std::int64_t first_id) {
  TavrixDB db(settings());
  const Timestamp when = Timestamp::from_epoch_local(utimestamp);
  std::vector<std::int64_t> ids;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size. The loop then does not run and the result is empty.
  ids.reserve(static_cast<std::size_t>(std::max(count, 0)));
  // Multi-row inserts in batches keep seeding 10,000 modules to a second or two.
  constexpr int k_batch = 500;
  // The last batch takes what is left: a count of 1200 gives batches of 500, 500 and 200.
  for (int start = 0; start < count; start += k_batch) {
    const int size = std::min(k_batch, count - start);
    std::string agents = "INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES ";
    std::string modules =
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, "
        "module_interval, virn_enabled) VALUES ";
    std::string states =
        "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) VALUES ";
    std::vector<DbValue> agent_params, module_params, state_params;
    for (int i = 0; i < size; ++i) {
      // Ids run on across batches: with first_id 100, row 3 of the batch starting at 500 gets 603.
      // Agent and module share the id, so each agent has one module.
      const std::int64_t id = first_id + start + i;
      ids.push_back(id);
      const char* separator = i == 0 ? "" : ",";
      // fmt replaces only the braces; the %s marks stay in the statement as placeholders for the
      // parameters, which must be appended in the same order.
      agents += fmt::format("{}(%s, %s, %s)", separator);
      modules += fmt::format("{}(%s, %s, %s, %s, %s, %s)", separator);
      states += fmt::format("{}(%s, %s, %s, %s, %s)", separator);
      agent_params.insert(agent_params.end(), {id, fmt::format("agent {}", id), std::int64_t{1}});
      module_params.insert(module_params.end(), {id, id, std::int64_t{1}, fmt::format("module {}", id),
                                                 std::int64_t{300}, std::int64_t{1}});
      // The value is a text derived from the id, so tests can predict it: id 1234 gives "34.5".
      state_params.insert(state_params.end(),
                          {id, id, fmt::format("{}.5", id % 100), when, utimestamp});
    }
    db.sql(agents, agent_params);
    db.sql(modules, module_params);
    db.sql(states, state_params);
  }
  // One commit covers the batches, so it has to come before the ids are handed to the caller.
  db.commit();
  return ids;
}

void DatabaseTest::SetUp() {
  // Checking the server first gives an error that names its directory, rather than a failure
  // inside truncate.
  TestDatabase::require_running();
  TestDatabase::truncate();
}

}  // namespace virn::testing
