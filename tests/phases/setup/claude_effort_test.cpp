// The effort-label test over row lists.
#include <gtest/gtest.h>

#include "phases/setup/claude_effort.hpp"

namespace zv::phases {
namespace {

TEST(EffortLabels, WholeTextMembershipOfTheSevenLabels) {
  using V = std::vector<std::string>;
  struct Case {
    V rows;
    bool want;
  } cases[] = {
      {{"opus 5", "effort", "max"}, true},  // passes at the third row
      {{"effort"}, false},
      {{"max effort and more"}, false},   // a label inside a longer text
      {{"maximum"}, false},
      {{"max effort"}, true},
      {{"thinking"}, true},
      {{"low"}, true},
      {{"medium"}, true},
      {{"high"}, true},
      {{"extra"}, true},
      {{"Max"}, false},  // the reader lower-cases; the test compares as given
      {{" max "}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& r : c.rows) shown += "[" + r + "]";
    EXPECT_EQ(_effort_labels_shown(c.rows), c.want) << shown;
  }
}

}  // namespace
}  // namespace zv::phases
