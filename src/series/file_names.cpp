/*
 * Builds the paths of the entries in a series folder and recognises entry names by their prefix.
 * The path builders only join text and never touch the disk; list_model_files is the one function
 * that reads a directory. The sole state kept between calls is the counter behind temporary names.
 */
#include "series/file_names.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace virn::file_names {

namespace {

std::string join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  path += '/';
  path.append(name);
  return path;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string series_folder(std::string_view model_dir, std::string_view module_id) {
  // Joining an empty directory would give "/id", a path from the root, instead of one relative to
  // the working directory.
  if (model_dir.empty()) return std::string(module_id);
  if (model_dir.back() == '/') return std::string(model_dir).append(module_id);
  return join(model_dir, module_id);
}

std::string config_path(std::string_view folder) { return join(folder, k_config); }
std::string data_path(std::string_view folder) { return join(folder, k_data); }
std::string state_path(std::string_view folder) { return join(folder, k_state); }
std::string lock_path(std::string_view folder) { return join(folder, k_lock); }

std::string model_path(std::string_view folder, std::string_view model_id) {
  std::string name(k_model_prefix);
  name.append(model_id);
  return join(folder, name);
}

std::optional<std::vector<std::string>> list_model_files(const std::string& folder) {
  // The unique_ptr closes the directory on each way out, including an exception while paths are
  // collected.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(fmt::format("cannot list series folder '{}': {}", folder, std::strerror(errno)));
  }
  std::vector<std::string> paths;
  while (const dirent* entry = readdir(dir.get())) {
    if (is_model_file_name(entry->d_name)) paths.push_back(join(folder, entry->d_name));
  }
  return paths;
}

std::string temp_path_for(std::string_view target_path) {
  // The process id separates processes and the atomic counter separates calls and threads within
  // one, so two writers of the same target get different names.
  static std::atomic<unsigned long> counter{0};
  const std::size_t slash = target_path.rfind('/');
  // A target without a slash lies in the working directory: "data" gives "./.tmp-data.41.0" for
  // process 41 on its first call. Staying in the target's folder keeps the later rename within one
  // directory.
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : target_path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);
  std::string temp_name(k_temp_prefix);
  temp_name.append(name);
  temp_name += '.';
  temp_name += std::to_string(::getpid());
  temp_name += '.';
  temp_name += std::to_string(counter.fetch_add(1));
  return join(dir, temp_name);
}

bool is_model_file_name(std::string_view name) { return starts_with(name, k_model_prefix); }

bool is_temp_file_name(std::string_view name) { return starts_with(name, k_temp_prefix); }

bool is_model_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits; upper-case digits are
    // refused.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> model_id_of(std::string_view name) {
  if (!is_model_file_name(name)) return std::nullopt;
  // The prefix check above keeps the start position within the name. A name that is too short
  // gives fewer than 36 characters, which is_model_id refuses.
  const std::string_view id = name.substr(k_model_prefix.size(), 36);
  if (!is_model_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace virn::file_names
