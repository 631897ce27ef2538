#pragma once

// The commands of virn-series that live in files of their own, and the few
// helpers they share with main.cpp.

#include <stdexcept>
#include <string>
#include <vector>

#include "util/timestamp.hpp"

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

// A span as an operator reads it at a glance: "40s", "5m", "3h", "2d"; a
// negative span (a time in the future) gets a leading "-".
std::string age_text(Duration span);

// "YYYY-MM-DD HH:MM": seconds rarely matter when looking over many series.
std::string minute_text(Timestamp time);

}  // namespace virn::series_tool
