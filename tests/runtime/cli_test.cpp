/*
 * Feeds argument lists, without the program name, to parse_command_line and checks which outcome
 * comes back: run, fault, help or version. For run the parsed options are compared field by field,
 * for fault the message is searched for the expected text. Arguments are read from left to right,
 * and the first help, version or faulty argument decides the outcome. The last test checks the
 * help text itself.
 */
#include "server/cli.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace virn {
namespace {

using ::testing::HasSubstr;
using Outcome = ParsedCommandLine::Outcome;

// Brackets keep empty arguments and inner spaces visible in failure output: {"-f", " 4 "} is shown
// as [-f][ 4 ].
std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(CommandLineTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    CommandLine expected;
  };
  // Fills CommandLine in its member order, so delete_models comes second and train last. The check
  // flag is left out because the loop below works it out from the arguments.
  const auto options = [](std::string conf, bool d, int f, std::optional<std::string> m, bool t) {
    return CommandLine{std::move(conf), d, f, std::move(m), t};
  };
  // A value may be attached or follow as the next argument, and letters may share a dash: -tf7
  // sets train and forecast 7, while -tc takes its path from the next argument. An option that
  // needs a value takes whatever follows, so in {"-c", "-t"} the path is "-t" and train stays
  // false. Repeated options keep the last value, and a module id stays text, so "057" keeps its
  // zero.
  const Case cases[] = {
      {{"-c", "/etc/tavrix/tavrix_server.conf"}, options("/etc/tavrix/tavrix_server.conf", false, 0, {}, false)},
      {{"-cvirn.conf"}, options("virn.conf", false, 0, {}, false)},
      {{"-t", "-d", "-c", "a", "-m", "057", "-f", "5"}, options("a", true, 5, "057", true)},
      {{"-f5", "-m0", "-c", "a"}, options("a", false, 5, "0", false)},
      {{"-c", "a", "-f", "-3"}, options("a", false, -3, {}, false)},
      {{"-c", "a", "-f", " 4 "}, options("a", false, 4, {}, false)},
      {{"-c", "a", "-f", "+2"}, options("a", false, 2, {}, false)},
      {{"-c", "a", "-c", "b", "-f", "1", "-f", "2", "-m", "x", "-m", "y"}, options("b", false, 2, "y", false)},
      {{"-td", "-c", "a"}, options("a", true, 0, {}, true)},
      {{"-tf7", "-c", "a"}, options("a", false, 7, {}, true)},
      {{"-tc", "a"}, options("a", false, 0, {}, true)},
      {{"-c", "-t"}, options("-t", false, 0, {}, false)},
      {{"-m", "cpu load", "-c", "a"}, options("a", false, 0, "cpu load", false)},
      {{"-c", "a", "--"}, options("a", false, 0, {}, false)},
      {{"--check", "-c", "a"}, options("a", false, 0, {}, false)},
      {{"-c", "a", "--check", "-m", "7"}, options("a", false, 0, "7", false)},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse_command_line(c.args);
    // Stops the test at the first refused row, since the options are worth comparing only after a
    // run outcome.
    ASSERT_EQ(parsed.outcome, Outcome::run) << describe(c.args) << ": " << parsed.fault;
    EXPECT_EQ(parsed.options.tavrix_server_conf, c.expected.tavrix_server_conf) << describe(c.args);
    EXPECT_EQ(parsed.options.delete_models, c.expected.delete_models) << describe(c.args);
    EXPECT_EQ(parsed.options.forecast, c.expected.forecast) << describe(c.args);
    EXPECT_EQ(parsed.options.module_id, c.expected.module_id) << describe(c.args);
    EXPECT_EQ(parsed.options.train, c.expected.train) << describe(c.args);
    // Searching the raw arguments is enough because no row passes "--check" as the value of
    // another option.
    const bool check = std::find(c.args.begin(), c.args.end(), "--check") != c.args.end();
    EXPECT_EQ(parsed.options.check, check) << describe(c.args);
  }
}

TEST(CommandLineTest, FaultsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  // A missing -c is reported even when the other arguments are fine, and --check does not lift
  // that need. In a group the fault names the single letter, so -tx gives '-x'. After "--" nothing
  // is an option, which turns -t into an unexpected argument. A bad -f value before -h still
  // counts as a fault.
  const Case cases[] = {
      {{}, "-c is required"},
      {{"-t", "-m", "5"}, "-c is required"},
      {{"-c"}, "-c requires a value"},
      {{"-c", "a", "-f"}, "-f requires a value"},
      {{"-c", "a", "-m"}, "-m requires a value"},
      {{"-c", "a", "-x"}, "unrecognized option '-x'"},
      {{"-c", "a", "-tx"}, "unrecognized option '-x'"},
      {{"-c", "a", "--train"}, "unrecognized option '--train'"},
      {{"-c", "a", "-f", "five"}, "'five' is not a decimal integer"},
      {{"-c", "a", "-f", "2.5"}, "'2.5' is not a decimal integer"},
      {{"-c", "a", "-f", ""}, "'' is not a decimal integer"},
      {{"-c", "a", "-f", "99999999999"}, "'99999999999' is out of range"},
      {{"-c", "a", "extra"}, "unexpected argument 'extra'"},
      {{"-c", "a", "-"}, "unexpected argument '-'"},
      {{"-c", "a", "--", "-t"}, "unexpected argument '-t'"},
      {{"-c", "a", "-m", ".."}, "-m: '..' is not a module id"},
      {{"-c", "a", "-m", "."}, "-m: '.' is not a module id"},
      {{"-c", "a", "-m", ""}, "-m: '' is not a module id"},
      {{"-c", "a", "-m", "../etc"}, "-m: '../etc' is not a module id"},
      {{"-c", "a", "-f", "x", "-h"}, "'x' is not a decimal integer"},
      {{"--check"}, "-c is required"},
      {{"--check", "-c", "a", "-t"}, "--check runs alone"},
      {{"-d", "-c", "a", "--check"}, "--check runs alone"},
      {{"-c", "a", "--checks"}, "unrecognized option '--checks'"},
      {{"-c", "a", "--version=1"}, "unrecognized option '--version=1'"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse_command_line(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::fault) << describe(c.args);
    EXPECT_THAT(parsed.fault, HasSubstr(c.fault)) << describe(c.args);
    // The message has to fit on one line.
    EXPECT_EQ(parsed.fault.find('\n'), std::string::npos) << describe(c.args);
  }
}

// Help needs no -c and is found inside a group such as -th. Arguments after it are not judged, so
// {"-h", "-x"} is help although -x alone would be a fault.
TEST(CommandLineTest, HelpWinsWheneverNoEarlierArgumentIsWrong) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-c", "a", "-h"}, {"-th"}, {"-h", "-x"}, {"-h", "extra"}}) {
    EXPECT_EQ(parse_command_line(args).outcome, Outcome::help) << describe(args);
  }
}

TEST(CommandLineTest, VersionNeedsNoConfiguration) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-c", "a", "--version"}, {"--version", "-x"}, {"-t", "--version"}}) {
    EXPECT_EQ(parse_command_line(args).outcome, Outcome::version) << describe(args);
  }
  // When both are given, the -h that comes first decides.
  EXPECT_EQ(parse_command_line({"-h", "--version"}).outcome, Outcome::help);
  EXPECT_EQ(version_text(), fmt::format("virn {}\n", k_version));
}

TEST(CommandLineTest, HelpListsUsageDescriptionAndEveryOption) {
  const std::string help = help_text("virn");
  // Searching backwards from position 0 can match only at the very start, so the help text must
  // begin with the usage text.
  EXPECT_EQ(help.rfind(usage_text("virn"), 0), 0u) << help;
  for (const char* part : {"VIRN Server 0.1.0", "-h, --help", "-c <path>",
                           "path to the Tavrix Server configuration file", "delete old models and exit",
                           "generate a forecast for the specified number of periods and exit",
                           "specify a module for certain operations",
                           "train a model for the module specified by -m or all modules", "--version",
                           "--check"}) {
    EXPECT_THAT(help, HasSubstr(part));
  }
}

}  // namespace
}  // namespace virn
