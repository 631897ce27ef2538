#pragma once

#include <stdexcept>

namespace virn {

// A maintenance command that could not do what it was asked: its text says
// what failed and what to do, and the entry prints it as the program's last
// line before it exits with status 1.
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace virn
