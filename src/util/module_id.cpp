/*
 * Judges a name by its characters alone, without asking the file system.
 */
#include "util/module_id.hpp"

namespace virn {

bool is_safe_module_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace virn
