/*
 * Switches on Deep Research in the ChatGPT composer by driving the page, and reports whether the
 * page then shows it as on. One pass reads the composer state, decides from that read, opens the
 * tools menu, presses one row and reads the state again; a step that misses ends the pass with
 * false. The steps share nothing but the page, and each hands on what it learned as its return
 * value. Page errors are mostly caught and logged where they occur, with a last guard around the
 * whole pass.
 */
#include "phases/setup/chatgpt.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "browser/chatgpt/tier.hpp"
#include "browser/page_script.hpp"
#include "browser/real_click.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/mendrel.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace chatgpt = browser::chatgpt;
using namespace std::chrono_literals;

// The first button that takes a click wins, so the order runs from the most specific match to the
// loosest. A broad match such as "more" has to stay last, or it could press an unrelated button
// before the real one was tried. The trailing i makes the label match ignore case.
const std::vector<std::string> _CHATGPT_TOOLS_MENU_SELECTORS = {
    R"(button[data-testid="composer-plus-btn"])",
    R"(button[aria-label*="Add files" i])",
    R"(button[aria-label*="Use a tool" i])",
    R"(button[aria-label*="Attach" i])",
    R"(button[aria-label*="more" i])",
};

// offsetParent is null for an element that is not displayed, so hidden rows are dropped before
// they use up one of the 30 places. Rows with neither text nor label are dropped as well.
const std::string _CHATGPT_TOOLS_MENU_DUMP_JS = R"JS(() => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const out = [];
  const sel = '[role="menuitem"], [role="menuitemradio"], [role="option"], .__menu-item, button, a, li';
  for (const el of document.querySelectorAll(sel)) {
    if (out.length >= 30) break;
    if (el.offsetParent === null) continue;
    const text = norm(el.textContent);
    const aria = String(el.getAttribute('aria-label') || '');
    if (!text && !aria.trim()) continue;
    out.push({
      role: el.getAttribute('role') || el.tagName.toLowerCase(),
      text: text.slice(0, 60),
      aria: aria.slice(0, 60),
      testid: el.getAttribute('data-testid') || '',
      cls: String(el.getAttribute('class') || '').slice(0, 60),
    });
  }
  return out;
})JS";

namespace {

const std::string kTag = "[setup_chatgpt_dr]";

void say(const std::string& msg, const char* level = "INFO") { core::log(kTag + " " + msg, level); }

// The composer state, or an empty record when the page answered nothing or the read failed.
asio::awaitable<Record> dr_state(cdp::PagePtr page) {
  // A failed read and an answer that is not an object both end as {}. That keeps confirmed_off
  // false in setup_steps, so an unreadable composer is not mistaken for one that is readably off.
  try {
    Record r = co_await browser::eval_script(page, chatgpt::_CHATGPT_DR_ACTIVE_JS);
    if (r.is_object()) co_return r;
  } catch (...) {
    say("composer probe failed (" + browser::ordinary_failure_text() + ")");
  }
  co_return Record::object();
}

// Keeps absence apart from emptiness: a missing key or a null gives nullopt, while "" stays "". A
// value of another type is turned into text instead of being dropped.
std::optional<std::string> text_field(const Record& r, const char* key) {
  if (!r.is_object()) return std::nullopt;
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : core::plain_form(*it);
}

// Only a real boolean true counts as on; a missing key, the text "true" or the number 1 does not.
bool active_of(const Record& s) {
  if (!s.is_object()) return false;
  auto it = s.find("active");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string quoted(const Record& s, const char* key) { return core::quoted_form(text_field(s, key)); }

// Step 1: the first tools-menu button that is found and takes a click; empty when none.
asio::awaitable<std::string> open_tools_menu(cdp::PagePtr page) {
  for (const auto& sel : _CHATGPT_TOOLS_MENU_SELECTORS) {
    bool opened = false;
    // The guard sits inside the loop so that one bad selector costs only its own turn. The
    // handler's call is not idle: a cancellation has to leave this function, and that call is the
    // only place in the handler where it can.
    try {
      auto el = co_await page->query_selector(sel);
      if (el) {
        co_await el->click();
        opened = true;
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();  // this selector failed: the next one
    }
    // The wait stands outside the try, so an error during it is not taken for a failed selector,
    // which would press a second button on top of the open menu. The pause matters because
    // press_tool_row reads the rows once and does not poll.
    if (opened) {
      co_await core::sleep_for(800ms);
      co_return sel;
    }
  }
  co_return std::string();
}

// Step 2: finds and presses the tool row; true when a press technique landed.
asio::awaitable<bool> press_tool_row(cdp::PagePtr page, std::string tool) {
  // Starts as an empty object, so a failed read simply yields no rows and falls through to the "no
  // row" log and the dump.
  Record snap = Record::object();
  try {
    Record arg = Record::object();
    arg["groups"] = chatgpt::_CHATGPT_TOOL_ROW_GROUPS;
    Record r = co_await browser::eval_script(page, chatgpt::_CHATGPT_MENU_ROWS_JS, std::move(arg));
    if (r.is_object()) snap = std::move(r);
  } catch (...) {
    say("Step 2: menu row read failed (" + browser::ordinary_failure_text() + ")", "WARN");
  }
  std::vector<std::string> rows;
  // A row that is not a string is converted, not skipped. Skipping it would shift the later rows,
  // and the index sent back to the page would then point at the wrong one.
  if (snap.contains("rows") && snap["rows"].is_array())
    for (const auto& r : snap["rows"]) rows.push_back(r.is_string() ? r.get<std::string>() : core::plain_form(r));
  const std::string via = text_field(snap, "via").value_or("");

  int index = -1;
  const std::vector<std::string> terms = {tool};
  // The first match wins, either by prefix or by the policy's term search. Only the row is lowered
  // for the prefix test, so the tool word must already be lower case: with "deep research", the
  // row " Deep research New" matches after trimming.
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string low = core::to_lower_ascii(rows[i]);
    if (core::to_lower_ascii(core::strip(rows[i])).starts_with(tool) || p2_policy().has_term(low, terms)) {
      index = static_cast<int>(i);
      break;
    }
  }

  bool pressed = false;
  if (index < 0) {
    Record first = Record::array();
    for (size_t i = 0; i < rows.size() && i < 8; ++i) first.push_back(core::cut_chars(rows[i], 32));
    say("Step 2: no '" + tool + "' row among " + std::to_string(rows.size()) + " menu rows via " +
        (via.empty() ? "-" : via) + ": " + core::json_text(first));
  } else {
    const std::string& row = rows[static_cast<size_t>(index)];
    const std::string shown = core::quoted_form(core::cut_chars(row, 40));
    try {
      // The click is bound to the earlier read: same groups, the "via" that read reported, the
      // index and the full row text as "expect", not the shortened text used in the log. The
      // "value" must equal the name given to _zv_real_click below, since that is how the marked
      // row is found again.
      Record req{{"groups", chatgpt::_CHATGPT_TOOL_ROW_GROUPS},
                 {"via", via},
                 {"index", index},
                 {"expect", row},
                 {"attr", std::string(browser::_ZV_CLICK_MARK)},
                 {"value", "tool-row"}};
      Record reply = co_await browser::eval_script(page, chatgpt::_CHATGPT_CLICK_ROW_JS, std::move(req));
      const bool marked = reply.is_object() && reply.contains("clicked") && reply["clicked"] == true;
      if (marked) {
        browser::RealClick opts;
        opts.tag = kTag;
        std::string how = co_await browser::_zv_real_click(page, "tool-row", std::move(opts));
        // An empty answer means that no press technique landed, so the row counts as not pressed
        // although it was found.
        pressed = !how.empty();
        if (!pressed) say("Step 2: row " + shown + " was located but could not be pressed", "WARN");
      } else {
        Record reason = reply.is_object() && reply.contains("reason") ? reply["reason"] : Record();
        say("Step 2: row " + shown + " not clicked (reason=" + core::plain_form(reason) + ")", "WARN");
      }
    } catch (...) {
      say("Step 2: row click errored (" + browser::ordinary_failure_text() + ")", "WARN");
      pressed = false;
    }
  }
  if (!pressed) {
    try {
      Record dump = co_await browser::eval_script(page, _CHATGPT_TOOLS_MENU_DUMP_JS);
      say("Step 2 menu-item dump: " + core::dumps(dump));
    } catch (...) {
      say("Step 2 dump failed: " + browser::ordinary_failure_text(), "WARN");
    }
    say("Step 2: DOM 'Deep research' menu item not found (selectors rotated) — CUA fallback will enable DR");
    co_return false;
  }
  say("Step 2 OK: clicked Deep research menu option");
  co_return true;
}

asio::awaitable<bool> setup_steps(cdp::PagePtr page, bool allow_model_pick) {
  // Step 0: read first.
  co_await core::sleep_for(2s);
  const std::string tool = chatgpt::_chatgpt_tier_policy().tool_word;
  Record s = co_await dr_state(page);
  // Off is believed only when the record is not empty, is not active and carries a placeholder.
  // For example {"active": false, "placeholder": null} leaves this false, because a half-rendered
  // composer could look the same.
  const bool confirmed_off = !s.empty() && !active_of(s) && !text_field(s, "placeholder").value_or("").empty();
  const std::string decision = chatgpt::_toggle_decision(active_of(s), confirmed_off);
  if (decision == "skip") {
    say("Step 0: Deep Research is ALREADY active (pill=" + quoted(s, "pillText") + " placeholder=" +
        quoted(s, "placeholder") + ") — NOT clicking the menu item (a second click adds a second Deep Research)");
    if (allow_model_pick) (void)co_await _chatgpt_p2_effort_tier(page);
    co_return true;
  }
  // Anything but "skip" or "act" ends here without a click, since pressing the tool on a composer
  // that is already on would add a second one.
  if (decision != "act") {
    say("Step 0: cannot read the composer (state=" + core::item_form(s) +
            ") — declining to click Deep Research on an ambiguous read; the next rung takes it",
        "WARN");
    co_return false;
  }
  say("Step 0: Deep Research not active (decision=" + decision + ", placeholder=" + quoted(s, "placeholder") +
      ") — enabling it");

  // Step 1: the tools menu.
  const std::string opened = co_await open_tools_menu(page);
  if (opened.empty()) {
    say("Step 1 FAIL: tools/+ menu button not found — selectors may have rotated", "WARN");
    co_return false;
  }
  say("Step 1 OK: opened tools menu via " + opened);

  // Step 2: the tool row.
  if (!co_await press_tool_row(page, tool)) co_return false;

  // Step 3: verification.
  co_await core::sleep_for(1500ms);
  // Success is judged by this fresh read, not by the press having landed. False does not prove
  // that the tool is off, as the pill may show later; a repeated call is covered by the read in
  // Step 0.
  s = co_await dr_state(page);
  if (!s.empty() && active_of(s)) {
    say("Step 3 OK: verified DR active (pill=" + quoted(s, "pillText") + " placeholder=" + quoted(s, "placeholder") + ")");
    if (allow_model_pick) (void)co_await _chatgpt_p2_effort_tier(page);
    co_return true;
  }
  say("Step 3 FAIL: clicked DR but the composer shows no Deep-Research pill or placeholder after 1.5s "
      "(placeholder=" + quoted(s, "placeholder") + ") — click may have been intercepted",
      "WARN");
  co_return false;
}

}  // namespace

asio::awaitable<std::string> _chatgpt_p2_effort_tier(cdp::PagePtr page) {
  std::string verdict;
  try {
    chatgpt::EffortTierCall call;
    call.label = "ChatGPT";
    call.phase = 2;
    verdict = co_await chatgpt::_chatgpt_select_effort_tier(page, std::move(call));
  } catch (...) {
    say("effort-tier pick errored (" + browser::ordinary_failure_text() + ") — non-fatal");
    verdict = "unsure";
  }
  // Runs after the handler because C++ allows no co_await inside a catch block. An errored pick
  // arrives here as "unsure" and is observed as a failure.
  if (_mendrel_is_enabled())
    co_await _mendrel_shadow_observe(page, "chatgpt.select_model", verdict == "already" || verdict == "selected");
  co_return verdict;
}

// The page is taken by value so that the coroutine frame keeps its own hold on it across
// suspensions.
asio::awaitable<bool> setup_chatgpt_dr(cdp::PagePtr page, bool allow_model_pick) {
  bool ok = false;
  try {
    ok = co_await setup_steps(page, allow_model_pick);
  } catch (...) {
    say("exception: " + browser::ordinary_failure_text(), "WARN");
    ok = false;
  }
  co_return ok;
}

namespace {
// The table's entries take only a page, so this fixes allow_model_pick to false: set-ups started
// through the table leave the effort tier alone.
asio::awaitable<bool> chatgpt_entry(cdp::PagePtr page) { co_return co_await setup_chatgpt_dr(page, false); }
}  // namespace

void _register_chatgpt_setup() {
  register_setup_entry("chatgpt", [](cdp::PagePtr page) { return chatgpt_entry(std::move(page)); });
}

}  // namespace zv::phases
