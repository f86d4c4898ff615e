/*
 * Answers a phase's usual length in minutes from one process-wide hook, or from a fixed table
 * while that hook is empty, so an unhooked phase 7 gives 10.
 */
#include "phases/poller/expected_minutes.hpp"

#include <utility>

namespace zv::phases {

namespace {

ExpectedMinutesFn g_hook;

}  // namespace

void set_expected_minutes_hook(ExpectedMinutesFn fn) { g_hook = std::move(fn); }

double _default_expected_minutes(int phase) {
  switch (phase) {
    case 0: return 0.2;
    case 1: return 27;
    case 2: return 55;
    case 3: return 15;
    case 4: return 8;
    case 5: return 4;
    default: return 10;
  }
}

double get_expected_minutes(int phase) {
  if (g_hook) return g_hook(phase);
  return _default_expected_minutes(phase);
}

}  // namespace zv::phases
