#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace virn {

// Replaces a file as a whole: the content goes to a temporary file in the
// target's folder, which `commit` closes and renames over the target. A process killed at any point leaves either the old file or the
// new one, never a torn one (at worst a stale ".tmp-" file beside it). The
// content is not forced to disk, so this does not guard against power loss.
// Without `commit` the destructor removes the temporary file. Failures throw
// StorageError naming the target path and the system's reason.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target_path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  void write(std::span<const std::uint8_t> bytes);
  // Closes and renames; after it the object is spent.
  void commit();

  const std::string& target_path() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  void discard() noexcept;

  std::string target_;
  std::string temp_;
  Fd fd_;
};

// One-shot forms of AtomicFile.
void write_file_atomically(const std::string& path, std::string_view bytes);
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace virn
