// The DOM-step ledger: every attempt to reach a UI goal through page scripts before vision
// or computer use steps in, echoed as it happens and summed up at the end of a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace zv::core {

// Outcomes that count as handled without escalating; anything else is a miss.
inline constexpr std::string_view _DOM_OK[] = {"already", "verified"};

// Attempts of the run in progress, in order: {phase, intent, outcome, via, press, [ms], detail}.
// Touched only from the run's tasks on the event loop.
extern std::vector<Record> _DOM_ATTEMPTS;

struct DomNote {
  int phase = 0;
  std::string via;
  std::string press;
  std::optional<Record> ms;  // kept exactly as given; absent when not given
  std::string detail;
};

// Empties the ledger (start of a run).
void _dom_reset();

// Records one attempt, logs it (INFO when handled, else WARN) and returns `outcome`.
std::string _dom_note(std::string_view intent, std::string_view outcome, const DomNote& note = {});

// Logs the verdict of every attempt and returns {"total", "ok", "missed"}; leaves the ledger.
Record _dom_summary(std::string_view tag = "");

}  // namespace zv::core
