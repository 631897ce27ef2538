/*
 * Picks a folder's entries by name prefix and sorts them, since readdir promises no order and
 * callers may compare the result with a fixed list.
 */
#include "support/model_files.hpp"

#include <dirent.h>

#include <algorithm>

namespace virn::testing {

std::vector<std::string> model_files(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind("model-", 0) == 0) names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace virn::testing
