#include "anomaly_detection/backend/model_file_cache.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace virn {
namespace {

namespace fs = std::filesystem;

// Models are the files' text; each weighs its length.
class ModelFileCacheTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = (dir_ / name).string();
    // Replaced through a rename, as model files are.
    { std::ofstream(path + ".new") << text; }
    fs::rename(path + ".new", path);
    return path;
  }
  std::string load(const std::string& path) {
    return *cache_.load(path, [&] {
      ++reads_[path];
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    });
  }

  testing::TempDir dir_;
  ModelFileCache<std::string> cache_{1000, 100, [](const std::string& m) { return m.size(); }};
  std::map<std::string, int> reads_;
};

TEST_F(ModelFileCacheTest, KeepsWhatFitsTheBudgetAndRereadsReplacedFiles) {
  const std::string a = write("model-a", std::string(40, 'a'));
  const std::string b = write("model-b", std::string(40, 'b'));
  const std::string c = write("model-c", std::string(40, 'c'));
  load(a);
  load(b);
  load(a);
  EXPECT_EQ(cache_.weight(), 80u);
  EXPECT_EQ(reads_[a], 1);

  // A third would pass the budget: the least recently used one goes.
  load(c);
  EXPECT_EQ(cache_.weight(), 80u);
  load(a);
  load(c);
  EXPECT_EQ(reads_[a], 1);
  EXPECT_EQ(reads_[c], 1);
  load(b);
  EXPECT_EQ(reads_[b], 2);
  EXPECT_LE(cache_.weight(), 100u);

  // A replaced file is a new model, and the old one is gone from the cache.
  write("model-b", std::string(30, 'B'));
  EXPECT_EQ(load(b), std::string(30, 'B'));
  EXPECT_EQ(reads_[b], 3);
  EXPECT_EQ(cache_.weight(), 70u);

  // One model heavier than the budget is still kept, alone.
  const std::string big = write("model-big", std::string(150, 'x'));
  load(big);
  load(big);
  EXPECT_EQ(reads_[big], 1);
  EXPECT_EQ(cache_.weight(), 150u);
}

}  // namespace
}  // namespace virn
