#pragma once

// The commands of virn-series that live in files of their own, and the few
// helpers they share with main.cpp.

#include <stdexcept>
#include <string>
#include <vector>

#include "views/view_text.hpp"

namespace virn::series_tool {

// A command line that does not fit a command: main prints the message and
// the usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `args` are the arguments after the command name.
int status(const std::vector<std::string>& args);
int plot(const std::vector<std::string>& args);
int explain(const std::vector<std::string>& args);

// Shared with the console.
using views::age_text;
using views::minute_text;

}  // namespace virn::series_tool
