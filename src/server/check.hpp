#pragma once

#include <string>
#include <vector>

namespace virn {

// One finding of `virn --check`: what was checked, and what was found or,
// for a failure, what is wrong and how to mend it.
struct CheckResult {
  enum class Status { ok, fail, not_checked };
  Status status = Status::ok;
  std::string what;
  std::string detail;
};

// Checks an installation as the server's start would meet it, without
// starting anything or changing any file: the configuration file and its
// settings (the bounds the start enforces), the database login, every grant
// the server needs (table by table, asked of the server itself by preparing
// a statement of each kind, never running one), the model directory's
// owner, mode and contents, and whether another instance holds the name.
// A check that cannot run because an earlier one failed is left out.
std::vector<CheckResult> check_installation(const std::string& conf_path);

// One line per result: "ok", "FAIL" or "--" (not checked), what, and the
// detail.
std::string check_report(const std::vector<CheckResult>& results);

// 1 when any result failed, else 0.
int check_exit_status(const std::vector<CheckResult>& results);

}  // namespace virn
