#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace virn {

// The file system refused a read or write of a series file: disk full,
// quota, file too large, read-only file system, I/O error, permission. It
// says nothing about the series itself, so handlers keep its models and
// files and simply try the next row. Thrown at the system call, with the
// path and the system's reason in the message.
class StorageError : public std::runtime_error {
 public:
  StorageError(const std::string& what, std::string path, int error);
  const std::string& path() const { return path_; }
  // The errno of the failed call.
  int error() const { return error_; }

 private:
  std::string path_;
  int error_;
};

// A series file was read whole but its content does not decode. Unlike a
// StorageError it will not go away by itself: the handler sets the file
// aside (set_aside_corrupt_file) so the series can go on.
class CorruptFileError : public std::runtime_error {
 public:
  CorruptFileError(const std::string& reason, std::string path)
      : std::runtime_error(reason), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A seam through which tests make the store's file-system calls fail, in
// the manner of a fault-injecting Env: every call that writes a series file
// asks the injector first, and a non-zero answer is taken as that call's
// errno. Unset (the default) costs one branch per call.
namespace storage_faults {

enum class Call { create, write, close, rename };

const char* call_name(Call call);

// Returns the errno to fail with, or 0 to let the call go ahead. `path` is
// the target file (not its temporary name).
using Injector = std::function<int(Call call, const std::string& path)>;

void set_injector(Injector injector);
void clear_injector();
// 0 when no injector is set or it lets the call go ahead.
int injected(Call call, const std::string& path);

}  // namespace storage_faults

// Renames a corrupt file to "{path}.corrupt-YYYYmmddTHHMMSS" (a counter is
// added when that name is taken) so its bytes stay for the operator, and
// returns the new path. The name never begins with "model-", so model
// cleaning leaves it alone. Throws StorageError when the rename fails.
std::string set_aside_corrupt_file(const std::string& path);

// The entry name is a set-aside file ("{name}.corrupt-...").
bool is_set_aside_file_name(const std::string& name);

}  // namespace virn
