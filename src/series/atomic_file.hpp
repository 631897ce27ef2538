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

// Writes a small file over itself, in place: one write at its start, then a
// cut to the new length when it was longer. No new inode and no rename for
// a file rewritten at every row, and no truncation to zero, which some file
// systems answer with a flush at close. A power loss or a failed write can
// leave old and new bytes mixed, so it is only for files whose reader
// checks them (a checksum) and whose loss costs a rebuild, not data.
// Failures throw StorageError as above.
void overwrite_file(const std::string& path, std::string_view bytes);

}  // namespace virn
