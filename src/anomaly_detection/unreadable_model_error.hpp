#pragma once

#include <stdexcept>

namespace virn {

// The series' best model cannot be used: its files do not load or decode,
// or the setting that names it holds no model id. The one failure that
// deletes a series' models: the series is refitted from its data, so a
// damaged model costs one refit. Every other failure keeps the models.
class UnreadableModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace virn
