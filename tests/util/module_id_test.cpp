/*
 * Checks which ids may serve as the name of a single directory entry.
 */
#include "util/module_id.hpp"

#include <string>

#include <gtest/gtest.h>

namespace virn {
namespace {

TEST(ModuleIdTest, OnlyNamesOfOneEntryInsideTheModelDirectoryAreSafe) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The explicit length keeps the null byte inside; without it the string would end at "5". The
  // literal is split so that \0 and 7 do not form one octal escape.
  const Case cases[] = {
      {"57", true},      {"0", true},       {"057", true},        {"-3", true},  {"cpu load", true},
      {"...", true},     {".hidden", true}, {"", false},          {".", false},  {"..", false},
      {"../57", false},  {"a/b", false},    {"/etc", false},      {"57/", false},
      {std::string("5\0" "7", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_module_id(c.id), c.safe) << "'" << c.id << "'";
}

}  // namespace
}  // namespace virn
