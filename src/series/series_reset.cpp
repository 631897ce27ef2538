#include "series/series_reset.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "series/file_names.hpp"
#include "series/tavrix_series.hpp"

namespace virn {

void delete_model_files(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    if (errno == ENOENT) return;
    throw std::runtime_error(fmt::format("cannot list series folder '{}': {}", folder, std::strerror(errno)));
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = readdir(dir.get())) {
    if (file_names::is_model_file_name(entry->d_name)) doomed.push_back(folder + "/" + entry->d_name);
  }
  for (const std::string& path : doomed) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error(fmt::format("cannot delete model file '{}': {}", path, std::strerror(errno)));
    }
  }
}

void reset_series_models(const std::string& folder) {
  delete_model_files(folder);
  TavrixSeries series(folder);
  series.clear_models();
}

}  // namespace virn
