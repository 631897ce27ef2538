/*
 * Gives tests of a command-line tool their input, a way to start it and a way to see what it did.
 * Series and files are laid into a temporary folder, the tool runs through the shell with its
 * output sent to two files there, and exit code and texts come back together. Snapshots taken
 * before and after a run are compared to show that it left a folder alone.
 */
#pragma once

// Runs the built virn-series binary over series folders made for each test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "series/file_names.hpp"
#include "series/settings_codec.hpp"
#include "series/tavrix_series.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Empty when stat fails. A file replaced by renaming another over it shows a different number; one
// rewritten in place keeps it.
inline std::optional<ino_t> inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The text must parse, as the result is used unchecked.
inline std::int64_t at(const char* text) { return Timestamp::parse(text)->ns; }

class VirnSeriesToolTest : public ::testing::Test {
 protected:
  // `args` are passed through the shell as written.
  Result run(const std::string& args) {
    // Each run overwrites these two files, so a snapshot has to cover a folder below dir_, not
    // dir_ itself.
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const std::string command = std::string(VIRN_BINARY_DIR "/virn-series ") + args + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    Result r;
    // -1 stands for a tool that did not exit by itself, such as one ended by a signal; real exit
    // codes are 0 to 255.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // The rows are added out of time order, one has no value, and no model id is set.
  std::string make_series(const std::string& name) {
    const std::string folder = (dir_ / name).string();
    TavrixSeries series(folder, Record{{"backend", "iforest"},
                                       {"sensitivity", 0.1},
                                       {"last_fit_time", Timestamp{at("2024-01-02 03:04:05.5")}}});
    testing::append_row(series, at("2024-01-01 00:00:00"), {{"y", 1.0}});
    testing::append_row(series, at("2024-01-01 00:05:00.25"), {{"y", 0.1}});
    testing::append_row(series, at("2024-01-01 00:02:00"), {{"y", std::nullopt}});
    series.save_data();
    return folder;
  }

  // The folder in `name` must already exist, since opening a stream creates none.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Every file under `folder` but the lock files, with its size and change
  // time: equal snapshots mean nothing was written.
  static std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const std::string& folder) {
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      // A folder's own times change when a lock file is first made in it.
      if (entry.path().filename() == file_names::k_lock || !entry.is_regular_file()) continue;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      // The change time also moves when only mode or owner change, and programs cannot set it back
      // as they can the modification time.
      entries[entry.path().string()] = {st.st_size, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    }
    return entries;
  }

  testing::TempDir dir_;
};

}  // namespace
}  // namespace virn
