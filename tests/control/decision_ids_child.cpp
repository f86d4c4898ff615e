// Prints the first two decision ids this process mints, one a line: the decision-id test runs
// it more than once to compare the ids of separate processes.
#include <cstdio>

#include "control/cards.hpp"

int main() {
  for (int i = 0; i < 2; ++i) std::printf("%s\n", zv::control::_new_decision_id().c_str());
  return 0;
}
