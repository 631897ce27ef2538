#pragma once

// `promtool check metrics` on a text: the reference check of the exposition
// format and of Prometheus' naming rules.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace virn::testing {

struct PromtoolVerdict {
  int status = -1;     // promtool's exit status; 127 when it is missing
  std::string output;  // what it said about the text
};

inline PromtoolVerdict promtool_check(const std::string& metrics) {
  TempDir dir;
  const auto input = dir / "metrics.txt";
  std::ofstream(input, std::ios::binary) << metrics;
  // A missing promtool is a failure, not a skip: the check is the point.
  const std::string command = "promtool check metrics < '" + input.string() + "' 2>&1";
  PromtoolVerdict verdict;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return verdict;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) verdict.output.append(buffer, n);
  const int status = ::pclose(pipe);
  verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return verdict;
}

}  // namespace virn::testing
