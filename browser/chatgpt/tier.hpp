// ChatGPT's model and effort tier, and the small page primitives its steps share.
//
// (The real click, `_zv_real_click`, is browser/real_click.hpp.)
// - `_chatgpt_tier_policy`, `_p1_tier_mission`, `_chatgpt_read_effort_tier`: the policy words
//   (from outside/models), the phase-1 tier mission, and the read-only read of the model
//   trigger beside the composer.
// - `_chatgpt_select_effort_tier`: puts the model menu on the policy tier by page scripts and
//   proves it by a second read; every call is one entry of the DOM-step ledger.
// - `_chatgpt_extended_pro_confirm`: the read-only check after the pick: "extended", "pro",
//   "downgrade" or "unsure".
// - `_toggle_decision`: skip / act / ambiguous for a toggle click, through the self-healing
//   plug-in when it is loaded, by the same rule inline when it is not.
// - `_chatgpt_clear_deep_research`: removes a leftover Deep Research selection from the
//   phase-1 composer (Backspace, the chip's remove control, a bounded computer-use mission).
//
// Page scripts run in the page's main document through eval_script; every guard here lets a
// cancellation of the calling task pass.
#pragma once

#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.hpp"
#include "browser/real_click.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"
#include "outside/models.hpp"

namespace zv::browser::chatgpt {

// --- tier policy and the trigger read ----------------------------------------------------------

struct TierPolicy {
  std::vector<std::string> tier_words;
  std::vector<std::string> upgrade_verbs;
  std::string tool_word;  // lower case; "deep research" when the labels name none
};

// Read afresh at every call; an error of the policy module reaches the caller.
TierPolicy _chatgpt_tier_policy();

// The user message of phase 1's computer-use tier pick.
std::string _p1_tier_mission();

// The model trigger's selector groups, in order: [{name, sel}] ("testid", "aria", "pill").
extern const Record _CHATGPT_MODEL_TRIGGER_GROUPS;
// {groups, avoid}: the first short visible trigger outside any menu or dialog whose label
// lacks the avoid word: {found, via, text}.
extern const std::string _CHATGPT_MODEL_TRIGGER_JS;

// {found, via, text, on_target}; the not-found record for every failure of the page read.
asio::awaitable<Record> _chatgpt_read_effort_tier(cdp::PagePtr page);

// --- effort-tier picker ----------------------------------------------------------------------

// Rows of the model menu: [{name, sel}] ("radio", "menuitem", "menu-item-class").
extern const Record _CHATGPT_MODEL_ROW_GROUPS;
// Rows of the composer's tools menu, class group first ("menu-item-class", "role").
extern const Record _CHATGPT_TOOL_ROW_GROUPS;

// {groups, avoid, attr, value}: marks the model trigger; {marked, via, text, expanded}.
extern const std::string _CHATGPT_MARK_MODEL_TRIGGER_JS;
// {groups}: {via, rows} of the first group with a shown row.
extern const std::string _CHATGPT_MENU_ROWS_JS;
// {groups, via, index, expect, attr, value}: marks the row; {clicked, text} or {clicked:
// false, reason}.
extern const std::string _CHATGPT_CLICK_ROW_JS;
// {groups, attr}: {per, overlays, expanded, sample} for a menu that mounted no rows.
extern const std::string _CHATGPT_MENU_DIAG_JS;

struct EffortTierCall {
  std::string label = "ChatGPT";  // accepted, not used
  int phase = 1;
};

// "already", "selected", "no_target", "unverified" or "unsure"; records one ledger entry
// ("chatgpt.select_model") per call, a raised error included, which is then raised again.
asio::awaitable<std::string> _chatgpt_select_effort_tier(cdp::PagePtr page, EffortTierCall call = {});

// The picker itself; fills `trace` ({via, press, detail}) as it goes.
asio::awaitable<std::string> _chatgpt_pick_effort_tier(cdp::PagePtr page, EffortTierCall call,
                                                       std::shared_ptr<Record> trace = nullptr);

// Test seam: replaces the row chooser (outside/models' pick_effort_tier); empty restores it.
using EffortRowChooser = std::function<std::optional<outside::models::EffortPick>(
    const std::vector<std::string>&, const std::vector<std::string>&,
    const std::vector<std::string>&)>;
void _set_effort_row_chooser_for_tests(EffortRowChooser chooser);

// --- Extended Pro confirmation ---------------------------------------------------------------

// "extended", "pro", "downgrade" or "unsure"; reads the trigger and the composer only.
asio::awaitable<std::string> _chatgpt_extended_pro_confirm(cdp::PagePtr page);

// --- toggle rule -----------------------------------------------------------------------------

// "skip" when the wanted state is on, "act" when the opposite state is confirmed, else
// "ambiguous". An empty value counts as false.
std::string _toggle_decision(std::optional<bool> target_active, std::optional<bool> opposite_confirmed);

// --- Deep Research removal -------------------------------------------------------------------

// No argument: {active, pillText, placeholder} of the composer.
extern const std::string _CHATGPT_DR_ACTIVE_JS;
// No argument: focuses the composer with the caret at its end; {ok, textLen}.
extern const std::string _CHATGPT_FOCUS_COMPOSER_END_JS;

// "absent", "cleared" or "unsure". Never fails because of the page or computer use.
asio::awaitable<std::string> _chatgpt_clear_deep_research(
    BrowserPtr browser, std::optional<core::llm::AnthropicClient> cua_client = std::nullopt,
    bool verbose = false);

}  // namespace zv::browser::chatgpt
