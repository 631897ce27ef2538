#pragma once

#include <string_view>

namespace virn {

// True when `id` names exactly one entry directly inside the model directory:
// not empty, not "." or "..", and without "/" or NUL. Anything else would
// make a series folder path leave the model directory (or name the directory
// itself), so both the command line and the series folder mapping refuse it.
bool is_safe_module_id(std::string_view id);

}  // namespace virn
