/*
 * Captures standard error while logging and examines the text. The tests cover the time prefix,
 * the debug threshold taken from VIRN_DEBUG, and the form and silencing of library warnings.
 * DebugVariable changes the environment and then calls log::setup(), which re-reads it, so the new
 * threshold holds for the lines that follow.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_fd.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets or removes VIRN_DEBUG for one test and re-reads it; puts it back after.
class DebugVariable {
 public:
  explicit DebugVariable(const char* value) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("VIRN_DEBUG")) saved_ = old;
    if (value) {
      setenv("VIRN_DEBUG", value, 1);
    } else {
      unsetenv("VIRN_DEBUG");
    }
    log::setup();
  }
  ~DebugVariable() {
    if (saved_) {
      setenv("VIRN_DEBUG", saved_->c_str(), 1);
    } else {
      unsetenv("VIRN_DEBUG");
    }
    log::setup();
  }

 private:
  // Empty means the variable was unset, which differs from set to "": the latter turns debug lines
  // on.
  std::optional<std::string> saved_;
};

TEST(LogTest, EveryLineStartsWithLocalTimeAndMillisecondsAndMultiLineMessagesContinue) {
  testing::CapturedFd err(2);
  log::info("[VIRN] Starting VIRN.");
  log::error("[VIRNServer] first\nsecond");
  const std::string text = err.finish();
  // regex_match has to cover the whole text, so a stray line fails the test. The second line of a
  // message gets no time of its own.
  const std::regex form(
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} \\[VIRN\\] Starting VIRN\\.\n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} \\[VIRNServer\\] first\nsecond\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(LogTest, DebugThresholdFollowsPresenceOfVirnDebug) {
  struct Case {
    const char* value;
    bool debug_written;
  };
  const Case cases[] = {{nullptr, false}, {"", true}, {"0", true}, {"1", true}};
  for (const Case& c : cases) {
    const DebugVariable variable(c.value);
    testing::CapturedFd err(2);
    log::debug("[train] debug line");
    log::info("[train] info line");
    const std::string text = err.finish();
    EXPECT_EQ(text.find("debug line") != std::string::npos, c.debug_written)
        << "VIRN_DEBUG=" << (c.value ? c.value : "(unset)");
    EXPECT_THAT(text, HasSubstr("info line"));
  }
}

TEST(LogTest, LibraryWarningsCarrySourceAndCategoryUnlessSilenced) {
  testing::CapturedFd err(2);
  log::library_warning("prophet/fit.cpp", 42, "ConvergenceWarning", "stopped after 1000 iterations");
  {
    const log::WarningSilencer outer;
    {
      // Silencers nest: the end of the inner one must not bring warnings back while the outer one
      // lives, which the warning after this block checks.
      const log::WarningSilencer inner;
      log::library_warning("iforest.cpp", 1, "UserWarning", "hidden while nested");
    }
    log::library_warning("iforest.cpp", 2, "UserWarning", "hidden by the outer silencer");
    log::warning("[record_and_detect] own warnings still pass");
  }
  log::library_warning_handler("feather.cpp", 7, "RuntimeWarning", "visible again");
  const std::string text = err.finish();
  // The leading blank in each expected text is the one that follows the time.
  EXPECT_THAT(text, HasSubstr(" prophet/fit.cpp:42: ConvergenceWarning: stopped after 1000 iterations\n"));
  EXPECT_THAT(text, HasSubstr(" [record_and_detect] own warnings still pass\n"));
  EXPECT_THAT(text, HasSubstr(" feather.cpp:7: RuntimeWarning: visible again\n"));
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_FALSE(log::library_warnings_silenced());
}

}  // namespace
}  // namespace virn
