/*
 * Turns the program's arguments into options to run with, a request for help or the version, or a
 * fault text, and builds the usage, help and version texts. Nothing is printed here and the
 * process is not ended; the caller acts on the outcome. Arguments are read from left to right, and
 * the first help, version or fault met decides the result. Rules that span several options, such
 * as the required -c, are tested only after the last argument, so help works without a
 * configuration file.
 */
#include "server/cli.hpp"

#include <climits>

#include <fmt/format.h>

#include "util/module_id.hpp"
#include "util/parse_config.hpp"

namespace virn {
namespace {

struct OptionHelp {
  std::string_view names;
  std::string_view help;
};

// Only help_text reads this table. A new option also needs its place in the parser and in
// usage_text.
constexpr OptionHelp k_option_help[] = {
    {"-h, --help", "show this help message and exit"},
    {"--version", "show the version and exit"},
    {"--check", "check the configuration, the database grants and the model directory, and exit"},
    {"-c <path>", "path to the Tavrix Server configuration file"},
    {"-d", "delete old models and exit"},
    {"-f <periods>", "generate a forecast for the specified number of periods and exit"},
    {"-m <module>", "specify a module for certain operations"},
    {"-t", "train a model for the module specified by -m or all modules"},
};

// Must agree with set_value, whose default branch handles 'f': another letter added only here
// would be parsed as a forecast count.
bool takes_value(char letter) { return letter == 'c' || letter == 'f' || letter == 'm'; }
bool is_flag(char letter) { return letter == 'd' || letter == 't' || letter == 'h'; }

ParsedCommandLine fault(std::string text) {
  ParsedCommandLine result;
  result.outcome = ParsedCommandLine::Outcome::fault;
  result.fault = std::move(text);
  return result;
}

// Stores `value` for option `letter`; a fault text when the value is refused.
std::optional<std::string> set_value(CommandLine& options, char letter, const std::string& value) {
  switch (letter) {
    case 'c':
      options.tavrix_server_conf = value;
      return std::nullopt;
    case 'm':
      if (!is_safe_module_id(value)) {
        return fmt::format("option -m: '{}' is not a module id (it is empty, '.' or '..', or holds '/')", value);
      }
      options.module_id = value;
      return std::nullopt;
    default: {
      const auto count = parse_integer_text(value);
      if (!count) return fmt::format("option -f: '{}' is not a decimal integer", value);
      // Checked before the cast to int, which would otherwise change the number: 2147483648 is one
      // above INT_MAX and is refused.
      if (*count < INT_MIN || *count > INT_MAX) return fmt::format("option -f: '{}' is out of range", value);
      options.forecast = static_cast<int>(*count);
      return std::nullopt;
    }
  }
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine options;
  // Records that -c was given, whatever its value, so an empty path is not mistaken for a missing
  // option.
  bool have_conf = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") return ParsedCommandLine{ParsedCommandLine::Outcome::help, {}, {}};
    if (arg == "--version") return ParsedCommandLine{ParsedCommandLine::Outcome::version, {}, {}};
    if (arg == "--check") {
      options.check = true;
      continue;
    }
    // Ends the options. The program takes no positional arguments, so anything after it is a
    // fault.
    if (arg == "--") {
      if (i + 1 < args.size()) return fault(fmt::format("unexpected argument '{}'", args[i + 1]));
      break;
    }
    // Also refuses an empty argument and a lone "-".
    if (arg.size() < 2 || arg[0] != '-') return fault(fmt::format("unexpected argument '{}'", arg));
    // Long options are matched whole above, so an abbreviation such as "--che" ends here.
    if (arg[1] == '-') return fault(fmt::format("unrecognized option '{}'", arg));
    // A group of single letters: flags, possibly ending in one option whose
    // value is the rest of the group or the next argument.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      // "-dtf12" sets delete_models and train, then gives -f the value "12".
      const char letter = arg[k];
      if (letter == 'h') return ParsedCommandLine{ParsedCommandLine::Outcome::help, {}, {}};
      if (is_flag(letter)) {
        (letter == 'd' ? options.delete_models : options.train) = true;
        continue;
      }
      if (!takes_value(letter)) return fault(fmt::format("unrecognized option '-{}'", letter));
      std::string value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument even if it starts with '-', so "-f -3" reads -3. Advancing i
        // keeps the outer loop from parsing it again.
        value = args[++i];
      } else {
        return fault(fmt::format("option -{} requires a value", letter));
      }
      if (auto refused = set_value(options, letter, value)) return fault(std::move(*refused));
      if (letter == 'c') have_conf = true;
      break;
    }
  }
  if (!have_conf) return fault("option -c is required");
  // -m may accompany --check, and so may a forecast of 0 or less, which requests nothing.
  if (options.check && (options.train || options.delete_models || options.forecast > 0)) {
    return fault("option --check runs alone: drop -d, -f and -t");
  }
  return ParsedCommandLine{ParsedCommandLine::Outcome::run, std::move(options), {}};
}

std::string usage_text(std::string_view program) {
  return fmt::format("usage: {} [-h] -c <path> [-d] [-f <periods>] [-m <module>] [-t] [--check] [--version]\n",
                     program);
}

std::string help_text(std::string_view program) {
  std::string text = usage_text(program);
  text += fmt::format("\nVIRN Server {}\n\noptions:\n", k_version);
  // Pads the names to 14 characters so that the help texts form a column; the longest, "-f
  // <periods>", has 12.
  for (const auto& option : k_option_help) text += fmt::format("  {:<14}  {}\n", option.names, option.help);
  return text;
}

std::string version_text() { return fmt::format("virn {}\n", k_version); }

}  // namespace virn
