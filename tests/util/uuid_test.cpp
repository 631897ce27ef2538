/*
 * Checks the text form of 200 ids from uuid4, then that none repeats.
 */
#include "util/uuid.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace virn {
namespace {

TEST(UuidTest, DrawsDistinctVersion4Ids) {
  // The [89ab] digit holds the variant: its top two bits must be 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace virn
