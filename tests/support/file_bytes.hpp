#pragma once

#include <filesystem>
#include <string_view>

namespace virn::testing {

// Writes `bytes` as the whole content of `path`, in place; throws
// std::runtime_error naming the path when that fails.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace virn::testing
