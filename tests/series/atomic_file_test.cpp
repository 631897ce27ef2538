/*
 * Checks two ways of storing a whole file: through a temporary file that replaces the target on
 * commit(), and by overwriting the target in place. Each test works in its own TempDir, so a
 * listing of that folder shows what a write left behind. The crash test forks a child that is
 * killed between write() and commit(), and the parent then examines the folder.
 */
#include "series/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "series/file_names.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// directory_iterator promises no order, so comparing the result with a fixed vector works only for
// a folder of at most one entry.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(AtomicFileTest, CommitReplacesAndAbandonLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string target = (dir / "config").string();
  write_file_atomically(target, "old");
  {
    // Nothing commits this writer, so its destructor at the end of the scope has to remove the
    // temporary file; the checks therefore stand after the scope.
    AtomicFile file(target);
    file.write("new but abandoned");
    EXPECT_TRUE(fs::exists(file.temp_path()));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});

  // This writer is still alive during the checks below, so commit() itself must leave no temporary
  // file behind.
  AtomicFile file(target);
  file.write("new");
  file.commit();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});
}

TEST(AtomicFileTest, FailuresNameTheTarget) {
  testing::TempDir dir;
  const std::string in_missing_dir = (dir / "absent" / "data").string();
  using Writer = void (*)(const std::string&, std::string_view);
  for (const Writer writer : {Writer{&write_file_atomically}, Writer{&overwrite_file}}) {
    try {
      writer(in_missing_dir, "x");
      ADD_FAILURE() << "wrote into a missing folder";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(in_missing_dir), std::string::npos) << e.what();
    }
  }
  // Renaming over a directory fails at commit; the temporary file goes.
  fs::create_directory(dir / "data");
  EXPECT_THROW(write_file_atomically((dir / "data").string(), "x"), std::runtime_error);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data"});
}

TEST(AtomicFileTest, OverwriteLeavesExactlyTheNewBytesInTheSameFile) {
  testing::TempDir dir;
  const std::string target = (dir / "state").string();
  overwrite_file(target, "a longer first text");
  // An inode that stays the same shows that the bytes went into the existing file; a file renamed
  // over it would bring its own inode.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  // 5 bytes follow 19 here: without truncation the file would read "shortger first text".
  overwrite_file(target, "short");
  EXPECT_EQ(slurp(target), "short");
  overwrite_file(target, "longer again");
  EXPECT_EQ(slurp(target), "longer again");
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});
}

TEST(AtomicFileTest, ProcessKilledBeforeTheRenameLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string target = (dir / "data").string();
  write_file_atomically(target, "complete old content");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFile file(target);
    file.write("half of the new con");
    // SIGKILL cannot be caught, so no destructor runs and the temporary file is not cleaned up. If
    // the child got as far as _exit(), WIFSIGNALED below would be false.
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(slurp(target), "complete old content");
  // What the killed writer leaves behind is recognisably a temporary file.
  for (const auto& name : entries(dir.path())) {
    if (name == "data") continue;
    EXPECT_TRUE(file_names::is_temp_file_name(name)) << name;
    EXPECT_FALSE(file_names::is_model_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace virn
