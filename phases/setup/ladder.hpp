// The intent ladder: the caller's ordered ways of reaching one outcome (rungs), run one after
// another until a reading of the outcome is "on". Nothing runs when the first reading already
// is; only "on" stops the ladder, so an unreadable page never disarms a lower rung.
//
//   auto r = co_await _run_intent_ladder("gemini.enable_deep_research",
//       {{.tier = "builtin", .ran = true}, {.tier = "vision_cua", .run = vision_rung}},
//       verify, "Gemini");
//
// Rungs and `verify` are coroutine functions taking their inputs by value behind plain
// callables; the ladder holds them for the whole call.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::phases {

struct Rung {
  // The rung's name; empty: "rung" followed by its 0-based position.
  std::string tier;
  // To be run (its answer is ignored), or already run by the caller (`ran`). A rung with
  // neither is passed over: not run, not recorded, no reading.
  std::function<asio::awaitable<void>()> run;
  bool ran = false;
};

// "on", "off" or "unknown" (in practice `_dr_outcome_state`); only "on" verifies.
using LadderVerify = std::function<asio::awaitable<std::string>()>;

struct LadderResult {
  std::string intent;
  bool verified = false;
  // The rung after which the reading was "on"; the last already-run rung, or "already", when
  // the first reading was; none when nothing verified.
  std::optional<std::string> tier;
  std::vector<std::string> ran;
  std::vector<std::string> skipped;  // the `tier` values after the point of verification
  std::vector<std::string> states;   // every reading in order
};

// {intent, verified, tier, ran, skipped, states}.
Record to_record(const LadderResult& r);

// Runs the ladder; raises only a cancellation (a raising rung is logged and counts as run; a
// raising `verify` reads "unknown"). Sets no time limit: a rung that needs one bounds itself.
asio::awaitable<LadderResult> _run_intent_ladder(std::string intent_key, std::vector<Rung> rungs,
                                                 LadderVerify verify, std::string label);

}  // namespace zv::phases
