/*
 * Checks how the paths of a series folder are built and how its entry names are told apart. The
 * path builders work on text alone, and so do the recognisers, which take a bare entry name
 * without its folder. Generated temporary paths are split into folder and name and passed to those
 * recognisers, so that the two sides are shown to agree. Only the listing test touches the disk.
 */
#include "series/file_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace virn::file_names {
namespace {

// The folder text is not normalised: "/m/7/" keeps its slash and gets another, which gives
// "/m/7//model-abc".
TEST(FileNamesTest, PathsJoinTheFolderTextAsGiven) {
  EXPECT_EQ(config_path("/m/7"), "/m/7/config");
  EXPECT_EQ(data_path("rel/7"), "rel/7/data");
  EXPECT_EQ(model_path("/m/7/", "abc"), "/m/7//model-abc");
  EXPECT_EQ(lock_path("/m/7"), "/m/7/.lock");
}

TEST(FileNamesTest, SeriesFoldersLieInTheModelDirectory) {
  struct Case {
    std::string model_dir, module_id, folder;
  };
  // A slash is added only where the model directory does not already end in one, and further
  // slashes stay as they are. An empty directory adds none, since "/57" would point to the root
  // instead of a relative folder.
  const Case cases[] = {
      {"/models", "57", "/models/57"},
      {"/models/", "57", "/models/57"},
      {"/models//", "057", "/models//057"},
      {"rel", "a b", "rel/a b"},
      {"", "57", "57"},
  };
  for (const auto& c : cases) EXPECT_EQ(series_folder(c.model_dir, c.module_id), c.folder) << c.model_dir;
}

TEST(FileNamesTest, ListsEveryModelFileOfAFolderAndNothingElse) {
  const testing::TempDir dir;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Four of the nine names start with "model-" and must be listed. ".tmp-model-x.1.0" has that
  // text only in the middle, and "Model-x" differs in case.
  const std::vector<std::string> names = {"model-" + id, "model-" + id + ".caret", "model-" + id + ".history",
                                          "model-",        "config",  "data", ".lock", ".tmp-model-x.1.0", "Model-x"};
  for (const std::string& name : names) {
    std::ofstream(dir / name) << "x";
  }
  auto listed = list_model_files(dir.str());
  ASSERT_TRUE(listed.has_value());
  // Sorted because the order of a directory listing is not fixed, while ElementsAre compares
  // position by position.
  std::sort(listed->begin(), listed->end());
  const std::string folder = dir.str();
  EXPECT_THAT(*listed, ::testing::ElementsAre(folder + "/model-", folder + "/model-" + id,
                                              folder + "/model-" + id + ".caret",
                                              folder + "/model-" + id + ".history"));

  // A missing folder gives nullopt, which a caller can tell from a folder without models; a path
  // that is not a folder throws instead.
  EXPECT_EQ(list_model_files((dir / "missing").string()), std::nullopt);
  EXPECT_THROW(list_model_files((dir / "data").string()), std::runtime_error);  // not a folder
}

TEST(FileNamesTest, RecognisesEntryNames) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    bool model;
    std::optional<std::string> model_id;
  };
  // The prefix "model-" alone makes a model file, but an id is returned only if the text after it
  // starts with a well-formed lowercase one. Suffixes such as ".caret.json" do not disturb it,
  // while uppercase digits, an underscore for a dash or an id one character short give nullopt.
  const Case cases[] = {
      {"model-" + id, true, id},
      {"model-" + id + ".caret", true, id},
      {"model-" + id + ".caret.json", true, id},
      {"model-", true, std::nullopt},
      {"model-0F8FAD5B-D9CB-469F-A165-70867728950E", true, std::nullopt},
      {"model-0f8fad5b_d9cb-469f-a165-70867728950e", true, std::nullopt},
      {"model-0f8fad5b-d9cb-469f-a165-70867728950", true, std::nullopt},
      {"Model-" + id, false, std::nullopt},
      {"config", false, std::nullopt},
      {"data", false, std::nullopt},
      {".lock", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_model_file_name(c.name), c.model) << c.name;
    EXPECT_EQ(model_id_of(c.name), c.model_id) << c.name;
  }
}

TEST(FileNamesTest, TempFilesLieBesideTheTargetAndAreNeverModelFiles) {
  // Shared by all targets and rounds, so the six generated paths must all differ, also the two
  // made for the same target.
  std::set<std::string> seen;
  for (const std::string target : {"/m/7/config", "/m/7/model-x", "data"}) {
    for (int i = 0; i < 2; ++i) {
      const std::string temp = temp_path_for(target);
      const auto slash = temp.rfind('/');
      const std::string name = slash == std::string::npos ? temp : temp.substr(slash + 1);
      const std::string dir = slash == std::string::npos ? "" : temp.substr(0, slash);
      const auto target_slash = std::string(target).rfind('/');
      const std::string target_dir = target_slash == std::string::npos ? "." : std::string(target).substr(0, target_slash);
      // A target without a slash lies in the current folder, so both sides then use "."; for
      // "data" the temporary path must have no folder part either.
      EXPECT_EQ(slash == std::string::npos ? "." : dir, target_dir) << temp;
      EXPECT_TRUE(is_temp_file_name(name)) << temp;
      EXPECT_FALSE(is_model_file_name(name)) << temp;
      EXPECT_TRUE(seen.insert(temp).second) << "repeated " << temp;
    }
  }
}

}  // namespace
}  // namespace virn::file_names
