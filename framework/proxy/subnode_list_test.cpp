/*
 * Runs the splitter over a table of lists, comparing both the names and the empty-name count, then
 * tries the name test on single strings.
 */
#include "framework/proxy/subnode_list.h"

#include <gtest/gtest.h>

namespace {

TEST(SubnodeList, NamesAreSplitAtRunsOfBlanksAndCommasAndNeedADelimiterAfterThem) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
    size_t empty;
  } cases[] = {
      {"a,b,", {"a", "b"}, 0},   {"a b, c ", {"a", "b", "c"}, 0}, {"a,b", {"a"}, 0},
      {",a,", {"a"}, 1},         {"a,,  ,b,", {"a", "b"}, 0},     {"", {}, 0},
      {"abc", {}, 0},            {",", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Starts at 99 so that a splitter that never reset the count would fail the rows expecting 0.
    size_t empty = 99;
    EXPECT_EQ(splitSubnodeList(c.list, &empty), c.names);
    EXPECT_EQ(empty, c.empty);
  }
  EXPECT_TRUE(unfitSubnodeName(""));
  EXPECT_TRUE(unfitSubnodeName("a b"));
  EXPECT_TRUE(unfitSubnodeName("a,"));
  EXPECT_FALSE(unfitSubnodeName("SUB:NODE"));
}

}  // namespace
