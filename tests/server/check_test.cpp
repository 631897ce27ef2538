/*
 * Runs the installation check against a real test database and a temporary model directory, and
 * compares its results with what an administrator should be told. The fixture writes a
 * configuration file from working defaults plus a test's own keys. A test then spoils a setting, a
 * grant or the directory, passes the file's path to check_installation and looks the results up by
 * name. Statuses, repair hints in the details and the exit status are what counts. The cases about
 * file ownership need root and are skipped otherwise.
 */
#include "server/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using testing::TestDatabase;
using Status = CheckResult::Status;

// A uid that is neither root nor, in the usual test run, the test's own.
constexpr uid_t k_other_uid = 65534;

// Indexes the results by name for lookup. If two share a name the first one stays, because emplace
// does not overwrite. Looking up a missing name with at() throws, which gtest reports as a failure
// of the test.
std::map<std::string, CheckResult> by_what(const std::vector<CheckResult>& results) {
  std::map<std::string, CheckResult> found;
  for (const CheckResult& result : results) found.emplace(result.what, result);
  return found;
}

class CheckTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    std::filesystem::create_directory(models_);
    // Root's own directory is refused (the service runs as its own user):
    // as root, the directory is handed to another user as the package does.
    if (::geteuid() == 0) {
      // A fatal failure in SetUp keeps the test body from running, so no test works on a directory
      // with the wrong owner.
      ASSERT_EQ(::chown(models_.c_str(), k_other_uid, k_other_uid), 0);
    }
  }

  // The defaults go in first, so a key in `extra` replaces a default or adds to them. Every call
  // writes to the one path conf_, which is why a test calls it again right before each check that
  // needs other settings.
  std::string config(const SettingsMap& extra = {}) {
    SettingsMap keys = {{"virnserver", "1"}, {"virnserver_path", models_.string()}};
    for (const auto& [key, value] : extra) keys[key] = value;
    TestDatabase::write_config(conf_, keys);
    return conf_.string();
  }

  // This member has to stay first: the two paths below are built from it, and members are
  // initialised in the order of their declaration.
  testing::TempDir dir_;
  std::filesystem::path models_ = dir_ / "models";
  std::filesystem::path conf_ = dir_ / "tavrix_server.conf";
};

TEST_F(CheckTest, AWorkingInstallationPassesEveryCheck) {
  const std::vector<CheckResult> results = check_installation(config());
  const std::string report = check_report(results);
  EXPECT_EQ(check_exit_status(results), 0) << report;
  const auto found = by_what(results);
  for (const char* what : {"settings", "database login", "grants on tagente_estado", "grants on tagente_modulo",
                           "grants on tagente", "grants on tagente_datos", "grants on tevento", "grants on tserver",
                           "model directory contents"}) {
    // Asserting the name first stops the test with the whole report in the message, where at()
    // alone would throw without saying what the check did find.
    ASSERT_TRUE(found.contains(what)) << what << " missing from\n" << report;
    EXPECT_EQ(found.at(what).status, Status::ok) << report;
  }
  EXPECT_EQ(found.at("grants on tserver").detail, "SELECT, INSERT, UPDATE");
  // The rest of this name depends on the configured instance, so the result is found by its prefix
  // instead of through the map.
  const auto other = std::find_if(results.begin(), results.end(), [](const CheckResult& result) {
    return result.what.starts_with("another instance named ");
  });
  ASSERT_NE(other, results.end()) << report;
  EXPECT_EQ(other->status, Status::ok) << report;
  // One line per result, each starting with its mark.
  std::istringstream lines(report);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The three marks are padded to the same five characters, so the names after them line up.
    EXPECT_TRUE(line.starts_with("ok   ") || line.starts_with("FAIL ") || line.starts_with("--   ")) << line;
  }
  // A detail containing a line break would give more lines than results and fail here.
  EXPECT_EQ(count, results.size());
}

// A real user with table grants only, one of them through a role: the check
// asks the server, so it sees exactly what the server would allow.
TEST_F(CheckTest, EachMissingGrantIsNamedWithItsGrantStatement) {
  // The drops come first because a run that stopped early leaves the user and role behind, and
  // creating them again would fail. SET DEFAULT ROLE matters too: without it a new login does not
  // have the role active, and the grant on tagente_modulo would not count.
  TestDatabase::execute_as_root(
      "DROP USER IF EXISTS 'virn_check'@'localhost'; DROP ROLE IF EXISTS virn_check_role;"
      "CREATE USER 'virn_check'@'localhost' IDENTIFIED BY 'pw';"
      "GRANT SELECT ON tavrix.tagente_estado TO 'virn_check'@'localhost';"
      "GRANT SELECT ON tavrix.tagente TO 'virn_check'@'localhost';"
      "GRANT SELECT, INSERT ON tavrix.tserver TO 'virn_check'@'localhost';"
      "CREATE ROLE virn_check_role; GRANT SELECT ON tavrix.tagente_modulo TO virn_check_role;"
      "GRANT virn_check_role TO 'virn_check'@'localhost';"
      "SET DEFAULT ROLE virn_check_role FOR 'virn_check'@'localhost';");
  const std::string conf = config({{"dbuser", "virn_check"}, {"dbpass", "pw"}});
  std::vector<CheckResult> results = check_installation(conf);
  auto found = by_what(results);
  EXPECT_EQ(check_exit_status(results), 1);
  EXPECT_EQ(found.at("database login").status, Status::ok) << check_report(results);
  // An empty text means the grant is complete. Otherwise it is the statement the detail must
  // contain, naming just the missing privilege: tserver already has SELECT and INSERT, so UPDATE
  // alone is asked for.
  const std::map<std::string, std::string> expected = {
      {"grants on tagente_estado", ""},
      {"grants on tagente_modulo", ""},
      {"grants on tagente", ""},
      {"grants on tagente_datos", "GRANT SELECT ON `tavrix`.`tagente_datos` TO 'virn_check'@'localhost'"},
      {"grants on tevento", "GRANT INSERT ON `tavrix`.`tevento` TO 'virn_check'@'localhost'"},
      {"grants on tserver", "GRANT UPDATE ON `tavrix`.`tserver` TO 'virn_check'@'localhost'"},
  };
  for (const auto& [what, fix] : expected) {
    const CheckResult& result = found.at(what);
    EXPECT_EQ(result.status, fix.empty() ? Status::ok : Status::fail) << what << ": " << result.detail;
    if (!fix.empty()) {
      EXPECT_THAT(result.detail, HasSubstr(fix)) << what;
    }
  }

  // A grant on the whole database covers the rest.
  TestDatabase::execute_as_root("GRANT SELECT, INSERT, UPDATE ON tavrix.* TO 'virn_check'@'localhost';");
  // The configuration file is unchanged since the first run; the different outcome comes from the
  // grants alone.
  results = check_installation(conf);
  EXPECT_EQ(check_exit_status(results), 0) << check_report(results);
  TestDatabase::execute_as_root("DROP USER 'virn_check'@'localhost'; DROP ROLE virn_check_role;");
}

TEST_F(CheckTest, AnUnusableConfigurationOrLoginStopsTheChecksThatNeedIt) {
  std::vector<CheckResult> results = check_installation((dir_ / "absent.conf").string());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, Status::fail);
  EXPECT_EQ(check_exit_status(results), 1);

  // A refused setting does not keep the login from being tried, so both faults show up in one run.
  // The grants can be asked for only after a login, so their results are absent.
  results = check_installation(config({{"virnserver_sensitivity", "2"}, {"dbpass", "wrong"}}));
  auto found = by_what(results);
  EXPECT_EQ(found.at("settings").status, Status::fail);
  EXPECT_THAT(found.at("settings").detail, HasSubstr("virnserver_sensitivity"));
  EXPECT_EQ(found.at("database login").status, Status::fail);
  EXPECT_THAT(found.at("database login").detail, HasSubstr("dbpass"));
  EXPECT_FALSE(found.contains("grants on tserver"));

  results = check_installation(config({{"virnserver_threads", "0"}}));
  EXPECT_THAT(by_what(results).at("settings").detail, HasSubstr("virnserver_threads"));
}

TEST_F(CheckTest, TheModelDirectoryMustBeTheServiceUsersAndWholly) {
  // The directory's path is part of the result's name, so the name has to be put together here.
  const std::string what = "model directory " + models_.string();
  std::filesystem::remove(models_);
  auto found = by_what(check_installation(config()));
  EXPECT_EQ(found.at(what).status, Status::fail);
  EXPECT_THAT(found.at(what).detail, HasSubstr("install -d"));
  // Nothing was created by the check.
  EXPECT_FALSE(std::filesystem::exists(models_));

  std::ofstream(models_) << "not a directory";
  found = by_what(check_installation(config()));
  EXPECT_THAT(found.at(what).detail, HasSubstr("is not a directory"));
  // With the file still there, create_directories below could not make a directory at this path.
  std::filesystem::remove(models_);

  if (::geteuid() != 0) GTEST_SKIP() << "the ownership cases need root to give files to other users";
  std::filesystem::create_directories(models_ / "17");
  std::ofstream(models_ / "17" / "data") << "x";
  // Both directories go to the other user while 17/data stays root's, so the contents are the only
  // fault.
  for (const auto& path : {models_, models_ / "17"}) ASSERT_EQ(::chown(path.c_str(), k_other_uid, k_other_uid), 0);
  // As `virn -t` run as root leaves it.
  found = by_what(check_installation(config()));
  EXPECT_EQ(found.at(what).status, Status::ok) << found.at(what).detail;
  EXPECT_EQ(found.at("model directory contents").status, Status::fail);
  EXPECT_THAT(found.at("model directory contents").detail, HasSubstr("chown -R"));
  EXPECT_THAT(found.at("model directory contents").detail, HasSubstr("17/data (owner root)"));

  ASSERT_EQ(::chown((models_ / "17" / "data").c_str(), k_other_uid, k_other_uid), 0);
  // Mode 0550 takes the write permission from the owner. Root could write there regardless, so the
  // expected failure has to come from the owner's rights and not from what the testing user can
  // do.
  ASSERT_EQ(::chmod(models_.c_str(), 0550), 0);
  found = by_what(check_installation(config()));
  EXPECT_EQ(found.at("model directory contents").status, Status::ok);
  EXPECT_EQ(found.at(what).status, Status::fail);
  EXPECT_THAT(found.at(what).detail, HasSubstr("chmod u+rwx"));

  // The mode is repaired before the owner is changed, which leaves root's ownership as the one
  // fault to report.
  ASSERT_EQ(::chmod(models_.c_str(), 0750), 0);
  ASSERT_EQ(::chown(models_.c_str(), 0, 0), 0);
  found = by_what(check_installation(config()));
  EXPECT_EQ(found.at(what).status, Status::fail);
  EXPECT_THAT(found.at(what).detail, HasSubstr("belongs to root"));
}

}  // namespace
}  // namespace virn
