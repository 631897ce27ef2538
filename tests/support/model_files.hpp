#pragma once

#include <string>
#include <vector>

namespace virn::testing {

// The names of the files in `folder` that begin with "model-", sorted; empty
// when the folder does not exist.
std::vector<std::string> model_files(const std::string& folder);

}  // namespace virn::testing
