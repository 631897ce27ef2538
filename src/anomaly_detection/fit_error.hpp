#pragma once

#include <stdexcept>

namespace virn {

// A fit that passed its preconditions and then failed (a series whose values
// are all missing, a backend that cannot fit the table). `last_fit_time`
// already records the attempt, so the series is tried again only after its
// refit period: handlers log it and keep every model, since the failure
// says nothing against the model that judges the series today.
class FitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace virn
