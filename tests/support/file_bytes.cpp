/*
 * Replaces a file's content and closes the stream before testing it, so that a failed final flush
 * is reported too.
 */
#include "support/file_bytes.hpp"

#include <fstream>
#include <stdexcept>

namespace virn::testing {

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace virn::testing
