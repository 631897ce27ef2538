#pragma once

#include <filesystem>
#include <string>

namespace virn::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object ends in the process that made it (a forked copy that
// unwinds leaves it alone).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  int owner_pid_ = 0;
};

}  // namespace virn::testing
