#pragma once

#include <optional>
#include <string>

namespace virn {

// The outcome of one fit: the new model's id and the validation error
// (RMSE) its backend reported, none when the backend does not validate.
struct FitResult {
  std::string model_id;
  std::optional<double> rmse;
};

}  // namespace virn
