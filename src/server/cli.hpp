#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virn_version.hpp"

namespace virn {

// The options of one invocation, one field per option.
struct CommandLine {
  std::string tavrix_server_conf;  // -c, required
  bool delete_models = false;      // -d
  int forecast = 0;                // -f; 0 or less means no forecast
  // -m exactly as written (never converted: "057" stays "057"); none when -m
  // is absent, which the commands read as "every module" or "no module".
  std::optional<std::string> module_id;
  bool train = false;  // -t
  bool check = false;  // --check: checks the installation and runs nothing
};

struct ParsedCommandLine {
  enum class Outcome { run, help, version, fault };
  Outcome outcome = Outcome::fault;
  CommandLine options;  // meaningful for Outcome::run
  std::string fault;    // for Outcome::fault: what is wrong, one line
};

// Parses the arguments after the program name. Options are single letters in
// any order, besides the long --help, --version and --check; a value follows as the next argument or attached ("-f5"), flags
// may be grouped ("-td"), the last of a repeated option wins, "--" ends the
// options. The arguments are read left to right and the first fault or help
// request decides; a missing -c is a fault only once every argument has been
// read. A -m value that would leave the model directory is a fault, and so is
// --check beside -d, -f or -t (it runs no command).
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// "usage: {program} [-h] -c <path> ..." followed by a line end.
std::string usage_text(std::string_view program);
// The usage line, "VIRN Server {version}" and every option with its help.
std::string help_text(std::string_view program);
// "virn {version}" and a line end, whatever the program was called.
std::string version_text();

}  // namespace virn
