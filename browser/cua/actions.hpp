// The computer tool's actions on the session's current tab: one action per call, one console
// line before it, a short settle after it, and a fresh screenshot for the model's next turn.
// A failing action is logged and absorbed; only a cancellation ends the call early.
#pragma once

#include <asio.hpp>

#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "browser/copy_gate.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::browser {

// What the caller hands to one action and reads back after it.
struct ActionContext {
  // A "wait" action ends early when either is set (the run's stop, the loop's abort).
  const core::Event* stop = nullptr;
  const core::Event* abort = nullptr;
  // The clipboard guard of a mission that may copy (none: the action runs as it is). An input
  // action (a click, a key, typing, a drag) goes through it: without the lock had, the action
  // is not done.
  CopyGuard* copy_guard = nullptr;
  // Set by the executor: a remark for the model beside the screenshot ("" when none), and the
  // tab the returned screenshot was taken of.
  std::string note;
  cdp::PagePtr shot_page;
  // The action was not done because the guard did not have the clipboard lock: the mission
  // ends (no screenshot is taken).
  bool refused = false;
};

// A text in the form a field shows it: a rich editor's text gives a paragraph break as blank
// lines and a doubled space as a no-break space, so line ends become one "\n" and no-break
// spaces plain spaces. The insert compares what a field took in this form, and so does the
// paste check.
std::string _field_form(const std::string& text);

// Performs `action` with the tool input `params`; returns the screenshot after it ("" when
// none could be taken, or when the copy guard refused the action), or no value for
// "screenshot". With a copy guard, an input action is asked of it before, and the guard looks
// for a copy after the action's settle and screenshot.
asio::awaitable<std::optional<std::string>> execute_action(Browser& browser, std::string action,
                                                           Record params,
                                                           ActionContext* context = nullptr);

}  // namespace zv::browser
