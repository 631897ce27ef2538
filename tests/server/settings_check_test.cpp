/*
 * Runs maps of configuration keys through reading and checking, and compares the resulting refusal
 * with the text an administrator would see. The fixture's helper turns the outcome into a string,
 * empty for acceptance, so one table row can describe either result. Most refusals are compared
 * word for word; those that hold a user name or a temporary path are matched by substring. Unknown
 * keys are not refused, so their test reads the log from standard error instead.
 */
#include "server/settings_check.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_fd.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// directory and no model directory or login file carries over.
class SettingsCheckTest : public ::testing::Test {
 protected:
  // The check's refusal, or "" when it accepts `file` with a usable model
  // directory added.
  std::string refusal(SettingsMap file) {
    // try_emplace adds the usable directory only when the case has no virnserver_path of its own,
    // which lets a test pass a bad path through the same helper.
    file.try_emplace("virnserver_path", (dir_ / "models").string());
    try {
      // Reading happens inside the try as well, so a value refused while it is parsed and one
      // refused by the later check give the same kind of result. An exception of another type is
      // not caught and fails the test.
      check_server_settings(file, read_server_settings(file));
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir dir_;
};

TEST_F(SettingsCheckTest, DefaultsAndUsualValuesPass) {
  // With no keys given, the defaults alone must pass; only the model directory is filled in.
  EXPECT_EQ(refusal({}), "");
  EXPECT_EQ(refusal({{"virnserver_backend", "prophet"},
                     {"virnserver_sensitivity", "0.999"},
                     {"virnserver_max_history", "0.5d"},
                     {"virnserver_catchup", "0s"},
                     {"virnserver_max_events_per_day", "0"},
                     {"virnserver_threads", "0"},  // refused only when the server starts
                     {"keepalive", "1"},
                     {"virnserver_http", "[::1]:9117"}}),
            "");
  EXPECT_EQ(refusal({{"virnserver_http", "127.0.0.1:9117"}, {"virnserver_http_auth_file", ""}}), "");
}

TEST_F(SettingsCheckTest, RefusalsNameTheKeyTheValueAndWhatIsAllowed) {
  // These endings are shared by several refusals below, so a change of wording is made in one
  // place here.
  const std::string duration_form =
      "expected a whole or decimal number directly followed by one of the units d, h, min, s, ms "
      "(for example 30d or 3600s)";
  const std::string address_form =
      "expected an IPv4 address and a port (127.0.0.1:9117), a bracketed IPv6 address and a port ([::1]:9117), "
      "or nothing to turn the console off";
  struct Case {
    SettingsMap file;
    std::string refusal;
  };
  // Most rows expect the value exactly as written, such as '3 days', but the sensitivity is echoed
  // as the parsed number: "1.0" comes back as '1'. Both ends of its range are excluded, so 1.0 is
  // refused while 0.999 passes in the test above.
  const Case cases[] = {
      {{{"keepalive", "0"}}, "setting 'keepalive' is '0': expected a whole number of seconds, at least 1"},
      {{{"virnserver_threshold", "-5"}},
       "setting 'virnserver_threshold' is '-5': expected a whole number of seconds, at least 1"},
      {{{"virnserver_backend", "Prophet"}},
       "setting 'virnserver_backend' is 'Prophet': expected iforest, prophet or context (lower case)"},
      {{{"virnserver_sensitivity", "1.0"}},
       "setting 'virnserver_sensitivity' is '1': expected a number between 0 and 1, both excluded (0.1 is the "
       "default)"},
      {{{"virnserver_sensitivity", "-0.5"}},
       "setting 'virnserver_sensitivity' is '-0.5': expected a number between 0 and 1, both excluded (0.1 is the "
       "default)"},
      {{{"virnserver_min_train", "3 days"}}, "setting 'virnserver_min_train' is '3 days': " + duration_form},
      {{{"virnserver_autofit", "-7d"}}, "setting 'virnserver_autofit' is '-7d': " + duration_form},
      {{{"virnserver_catchup", "1w"}}, "setting 'virnserver_catchup' is '1w': " + duration_form},
      {{{"virnserver_event_episode", ""}}, "setting 'virnserver_event_episode' is '': " + duration_form},
      {{{"virnserver_max_events_per_day", "-1"}},
       "setting 'virnserver_max_events_per_day' is '-1': expected a whole number of events, at least 0 (0: no "
       "limit)"},
      {{{"virnserver_max_history", "0d"}},
       "setting 'virnserver_max_history' is '0d': expected a span longer than zero (900d is the default)"},
      {{{"virnserver_max_history", "ninety"}}, "setting 'virnserver_max_history' is 'ninety': " + duration_form},
      {{{"virnserver_http", "localhost:9117"}}, "setting 'virnserver_http' is 'localhost:9117': " + address_form},
      {{{"virnserver_http", "127.0.0.1"}}, "setting 'virnserver_http' is '127.0.0.1': " + address_form},
      {{{"virnserver_http", "127.0.0.1:70000"}}, "setting 'virnserver_http' is '127.0.0.1:70000': " + address_form},
      {{{"virnserver_http", "::1:9117"}}, "setting 'virnserver_http' is '::1:9117': " + address_form},
      // Several bad keys: the first in the check's order is reported.
      {{{"virnserver_max_history", "0d"}, {"virnserver_sensitivity", "2"}, {"keepalive", "0"}},
       "setting 'keepalive' is '0': expected a whole number of seconds, at least 1"},
      {{{"virnserver_max_history", "0d"}, {"virnserver_min_train", "x"}},
       "setting 'virnserver_min_train' is 'x': " + duration_form},
  };
  for (const Case& c : cases) {
    // The whole message is compared, so a change to the key, the echoed value or the advice fails
    // here.
    EXPECT_EQ(refusal(c.file), c.refusal) << c.refusal;
  }
}

TEST_F(SettingsCheckTest, AModelDirectoryThatCannotBeCreatedIsRefused) {
  // The message goes on with the name of the user running the tests, which differs between
  // machines, so only the part before it is matched.
  EXPECT_THAT(refusal({{"virnserver_path", "/proc/virn-models"}}),
              HasSubstr("setting 'virnserver_path' is '/proc/virn-models': cannot create it as user "));
}

TEST_F(SettingsCheckTest, TheConsoleLoginFileMustBeOneLoginOnlyVirnMayRead) {
  const auto login = dir_ / "console-login";
  struct Case {
    std::string content;
    mode_t mode;
    std::string refusal;  // after "setting 'virnserver_http_auth_file' is '<path>': "; "" when accepted
  };
  const Case cases[] = {
      {"virn:s3cret\n", 0600, ""},
      {"virn:s3cret", 0400, ""},
      {"virn:s3cret\n", 0640, "its group or others may read it (mode 640)"},
      {"virn:s3cret\n", 0604, "its group or others may read it (mode 604)"},
      {"virn-without-password\n", 0600, "expected one line 'user:password' with a user and a password"},
      {":s3cret\n", 0600, "expected one line 'user:password' with a user and a password"},
      {"virn:s3cret\nsecond:line\n", 0600, "expected one line 'user:password' with a user and a password"},
  };
  for (const Case& c : cases) {
    // The file is removed first because an earlier case leaves it with mode 0400, and an ordinary
    // user could not open that for writing again.
    std::filesystem::remove(login);
    { std::ofstream(login) << c.content; }
    // The mode is set after the content is written and the stream closed, and it replaces whatever
    // the umask gave. std::filesystem::perms uses the POSIX octal bits, so 0640 converts directly.
    std::filesystem::permissions(login, static_cast<std::filesystem::perms>(c.mode));
    const std::string refused = refusal({{"virnserver_http_auth_file", login.string()}});
    if (c.refusal.empty()) {
      EXPECT_EQ(refused, "") << c.content;
    } else {
      // The path is known only at run time, so the expected text is put together here from the
      // row's ending.
      EXPECT_THAT(refused, HasSubstr("setting 'virnserver_http_auth_file' is '" + login.string() + "': " + c.refusal))
          << c.content;
    }
    // The password is never part of a refusal.
    EXPECT_THAT(refused, Not(HasSubstr("s3cret")));
  }
  // A login file that is named but absent is an error, unlike the empty value, which the first
  // test accepts.
  EXPECT_THAT(refusal({{"virnserver_http_auth_file", (dir_ / "missing").string()}}),
              HasSubstr("cannot open it: No such file or directory"));
}

TEST_F(SettingsCheckTest, UnknownVirnKeysAreWarnedAboutOnceEach) {
  log::setup();
  // Descriptor 2 is standard error, where the warnings are expected; they collect in the capture
  // until finish returns them.
  testing::CapturedFd err(2);
  EXPECT_EQ(refusal({{"virnserver_treads", "4"}, {"virnserver_pth", "/x"}, {"other_key", "1"}}), "");
  const std::string log = err.finish();
  EXPECT_THAT(log, HasSubstr("[VIRN] Unknown setting 'virnserver_treads' is ignored"));
  EXPECT_THAT(log, HasSubstr("[VIRN] Unknown setting 'virnserver_pth' is ignored"));
  EXPECT_THAT(log, Not(HasSubstr("other_key")));
  // The first and last places of the key are the same only if it occurs once. Two failed searches
  // would also compare equal, but the check above has already shown that the key is there.
  EXPECT_EQ(log.find("virnserver_treads"), log.rfind("virnserver_treads"));
}

}  // namespace
}  // namespace virn
