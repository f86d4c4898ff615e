// ChatGPT's effort-tier picker: open the model menu beside the composer, press the row that
// names the policy tier, and prove it by reading the trigger again. Every exit of the picker
// is one row of the table in `pick_steps`; the wrapper records each call in the ledger.
#include <chrono>
#include <exception>

#include "browser/chatgpt/tier.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/dom_ledger.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser::chatgpt {

namespace models = outside::models;

// Order matters here: the scripts take the groups from the top and the first one with a usable row
// wins, so the class selector counts only when neither role selector finds anything. Each name is
// also a key, since the click script looks its group up by it and `pick_steps` compares it with
// "menu-item-class".
const Record _CHATGPT_MODEL_ROW_GROUPS = Record::array({
    Record{{"name", "radio"}, {"sel", R"([role="menuitemradio"])"}},
    Record{{"name", "menuitem"}, {"sel", R"([role="menuitem"], [role="option"])"}},
    Record{{"name", "menu-item-class"}, {"sel", ".__menu-item"}},
});

const Record _CHATGPT_TOOL_ROW_GROUPS = Record::array({
    Record{{"name", "menu-item-class"}, {"sel", ".__menu-item"}},
    Record{{"name", "role"}, {"sel", R"([role="menuitemradio"], [role="menuitem"], [role="option"])"}},
});

// Only marks the trigger; the press happens separately. Old marks are cleared first so that at
// most one element carries the attribute. An element counts as hidden only when it has neither
// client rects nor an offsetParent, because a fixed-position element can have a null offsetParent
// and still be on screen. Text inside an open menu, listbox or dialog, text over 40 characters and
// text holding the `avoid` word are passed over, and the first survivor in group order, then
// document order, is taken.
const std::string _CHATGPT_MARK_MODEL_TRIGGER_JS = R"JS(({groups, avoid, attr, value}) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const bad = String(avoid || '').toLowerCase();
  for (const el of document.querySelectorAll('[' + attr + ']')) el.removeAttribute(attr);
  for (const g of groups || []) {
    for (const el of document.querySelectorAll(g.sel)) {
      if (el.getClientRects().length === 0 && el.offsetParent === null) continue;
      if (el.closest('[role="menu"], [role="listbox"], [role="dialog"]')) continue;
      const text = norm(el.textContent);
      if (!text || text.length > 40) continue;
      if (bad && text.toLowerCase().includes(bad)) continue;
      el.setAttribute(attr, value);
      return {marked: true, via: g.name, text: text.slice(0, 60),
              expanded: el.getAttribute('aria-expanded')};
    }
  }
  return {marked: false, via: '', reason: 'no_trigger'};
})JS";

// Returns the rows of the first group that has any, never a mix of groups. A row's position in
// this list is the index later handed to the click script, so the filter here (visible, non-blank
// text) and the one there must stay the same.
const std::string _CHATGPT_MENU_ROWS_JS = R"JS(({groups}) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  for (const g of groups || []) {
    const rows = [];
    for (const el of document.querySelectorAll(g.sel)) {
      if (el.offsetParent === null) continue;
      const text = norm(el.textContent);
      if (text) rows.push(text.slice(0, 120));
    }
    if (rows.length) return {via: g.name, rows};
  }
  return {via: '', rows: []};
})JS";

// Rebuilds the list from the named group and marks the element at `index`, but only if its text
// still equals `expect`. With rows A, B, C and index 1, a new row mounted on top makes position 1
// hold A, and the answer is label_changed instead of a press on the wrong row. `expect` must be
// the text as the row script returned it: whitespace collapsed, cut at 120 characters. A true
// `clicked` means marked, not yet pressed.
const std::string _CHATGPT_CLICK_ROW_JS = R"JS(({groups, via, index, expect, attr, value}) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  for (const el of document.querySelectorAll('[' + attr + ']')) el.removeAttribute(attr);
  const g = (groups || []).find((x) => x.name === via);
  if (!g) return {clicked: false, reason: 'group_gone'};
  const els = [...document.querySelectorAll(g.sel)].filter(
      (el) => el.offsetParent !== null && norm(el.textContent));
  const el = els[index];
  if (!el) return {clicked: false, reason: 'index_gone'};
  const text = norm(el.textContent);
  if (text.slice(0, 120) !== expect)
    return {clicked: false, reason: 'label_changed', text: text.slice(0, 60)};
  el.setAttribute(attr, value);
  return {clicked: true, text: text.slice(0, 60)};
})JS";

// Reads the page without changing it. Total and visible counts per group tell rows that are
// missing from rows that are present but hidden. `expanded` is taken from the marked element, so
// it is null once the trigger's mark is gone.
const std::string _CHATGPT_MENU_DIAG_JS = R"JS(({groups, attr}) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const per = (groups || []).map((g) => {
    const all = [...document.querySelectorAll(g.sel)];
    return {name: g.name, all: all.length, visible: all.filter((el) => el.offsetParent !== null).length};
  });
  const overlays = [];
  for (const sel of ['[role="menu"]', '[role="listbox"]', '[data-radix-popper-content-wrapper]',
                     '[data-state="open"]', '.__menu-item']) {
    const n = document.querySelectorAll(sel).length;
    if (n) overlays.push(sel + '=' + n);
  }
  const marked = document.querySelector('[' + attr + ']');
  const expanded = marked ? marked.getAttribute('aria-expanded') : null;
  const sample = [];
  for (const el of document.querySelectorAll(
           '[role="menu"] *, [data-radix-popper-content-wrapper] *, .__menu-item')) {
    if (el.offsetParent === null) continue;
    const t = norm(el.textContent);
    if (!t || t.length > 60 || sample.includes(t)) continue;
    sample.push(t);
    if (sample.length >= 8) break;
  }
  return {per, overlays, expanded, sample};
})JS";

namespace {

EffortRowChooser g_chooser;  // set by tests only

std::optional<models::EffortPick> choose_row(const std::vector<std::string>& rows,
                                             const std::vector<std::string>& tier_words,
                                             const std::vector<std::string>& upgrade_verbs) {
  // An empty function object tests false, so the policy's own picker runs unless a chooser has
  // been set.
  if (g_chooser) return g_chooser(rows, tier_words, upgrade_verbs);
  return models::pick_effort_tier(rows, tier_words, upgrade_verbs);
}

// Gives a null record for a non-object or a missing key, so callers can compare or print the
// result without checking first. The `contains` test has to come before the subscript, which on a
// const record requires the key to exist.
Record entry(const Record& r, const char* key) {
  if (!r.is_object() || !r.contains(key)) return Record();
  return r[key];
}
// Missing, null and non-string values all become the empty string.
std::string text_entry(const Record& r, const char* key) {
  Record v = entry(r, key);
  return v.is_string() ? v.get<std::string>() : "";
}
std::string qf(std::string_view s) { return core::quoted_form(s); }
// The quoted form of a record's entry: None when it is missing.
std::string quoted_entry(const Record& r, const char* key) {
  Record v = entry(r, key);
  return v.is_string() ? core::quoted_form(v.get<std::string>()) : core::item_form(v);
}
std::string cut(std::string_view s, size_t n) { return core::cut_chars(s, n); }

// How a picker call ends: its verdict, its log line and level, and whether the menu it opened
// is closed with Escape. `detail` replaces the trace's detail when given.
struct Exit {
  std::string verdict;
  // When empty, nothing is logged for this exit.
  std::string line;
  std::string level = "INFO";
  bool escape = false;
  // Left unset, the detail that `pick_steps` last wrote to the trace stands.
  std::optional<std::string> detail;
};

Exit make_exit(std::string verdict, std::string line, std::string level = "INFO", bool esc = false,
               std::optional<std::string> detail = std::nullopt) {
  return Exit{std::move(verdict), std::move(line), std::move(level), esc, std::move(detail)};
}

asio::awaitable<void> escape(cdp::PagePtr page) {
  try {
    co_await page->keyboard().press("Escape");
  } catch (const std::exception& e) {
    // A failed key press is ignored because closing the menu is only tidying up, but cancellation
    // must still reach the caller.
    if (is_cancellation(e)) throw;
  }
}

// Runs the steps in order and returns at the first one that settles the verdict: already,
// selected, unverified, no_target or unsure. The trace is filled in along the way rather than at
// the end, so a caller holding it can still see how far the run got if a step throws.
asio::awaitable<Exit> pick_steps(cdp::PagePtr page, EffortTierCall call, std::shared_ptr<Record> trace) {
  TierPolicy policy = _chatgpt_tier_policy();
  const std::string tag = "[p" + std::to_string(call.phase) + ":chatgpt-model]";
  Record& tr = *trace;
  // Must come before `front()`, which is undefined on an empty vector.
  if (policy.tier_words.empty()) co_return make_exit("unsure", "", "INFO", false, "no tier words configured");
  const std::string first_word = policy.tier_words.front();

  Record pre = co_await _chatgpt_read_effort_tier(page);
  const std::string pre_text = text_entry(pre, "text");
  tr["via"] = text_entry(pre, "via");
  // Stands as the detail for every exit before the menu rows are read; once rows arrive it is
  // replaced by their summary.
  tr["detail"] = "trigger read " + qf(cut(core::plain_form(entry(pre, "text")), 40));
  // Compares with the boolean true, so a null, a missing entry or a string does not pass as on
  // target.
  if (entry(pre, "on_target") == true)
    co_return make_exit("already", tag + " trigger already reads " + qf(pre_text) + " (via " +
                                  core::plain_form(entry(pre, "via")) +
                                  ") — nothing to select, menu not opened");
  const std::string pre_via = text_entry(pre, "via");
  core::log(tag + " trigger reads " + qf(pre_text) + " (found=" +
            core::plain_form(entry(pre, "found")) + ", via=" + (pre_via.empty() ? "-" : pre_via) +
            ") — opening the model menu");

  // The trigger: mark it, press it.
  const std::string mark(_ZV_CLICK_MARK);
  Record opened;
  try {
    Record arg{{"groups", _CHATGPT_MODEL_TRIGGER_GROUPS},
               {"avoid", policy.tool_word},
               {"attr", mark},
               {"value", "model-trigger"}};
    opened = co_await eval_script(page, _CHATGPT_MARK_MODEL_TRIGGER_JS, std::move(arg));
  } catch (...) {
    co_return make_exit("unsure", tag + " could not locate the model trigger (" + ordinary_failure_text() + ")");
  }
  // Covers a script result that is not an object as well as an explicit refusal; in both cases
  // nothing was pressed, so no Escape is needed.
  if (!opened.is_object() || entry(opened, "marked") != true)
    co_return make_exit("unsure", tag + " no model trigger to open (reason=" +
                                 core::plain_form(entry(opened, "reason")) +
                                 ") — leaving it to the next rung");
  if (!text_entry(opened, "via").empty()) tr["via"] = text_entry(opened, "via");
  RealClick press_opts;
  press_opts.tag = tag;
  // The name passed is the value the marking script wrote into the attribute, so the two strings
  // must change together.
  std::string how = co_await _zv_real_click(page, "model-trigger", press_opts);
  tr["press"] = how.empty() ? "none" : how;
  if (how.empty())
    co_return make_exit("unsure", tag + " the model trigger could not be pressed at all — leaving it to the next rung");

  // The menu rows, as they mount.
  std::vector<std::string> rows;
  std::string row_group;
  try {
    // The first read happens at once and later ones follow 350 ms pauses, so rows that appear on
    // the third read cost 700 ms of waiting. The loop ends at the first non-empty list.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) co_await core::sleep_for(std::chrono::milliseconds(350));
      Record arg{{"groups", _CHATGPT_MODEL_ROW_GROUPS}};
      Record r = co_await eval_script(page, _CHATGPT_MENU_ROWS_JS, std::move(arg));
      if (!r.is_object()) r = Record::object();
      rows.clear();
      Record got = entry(r, "rows");
      // Every element is kept, non-strings as their JSON text, so that positions in `rows` still
      // match positions on the page.
      if (got.is_array())
        for (const auto& row : got) rows.push_back(row.is_string() ? row.get<std::string>() : row.dump());
      row_group = text_entry(r, "via");
      if (!rows.empty()) break;
    }
  } catch (...) {
    // From here until the row is pressed, exits ask for Escape because the trigger has been
    // pressed and a menu may be open.
    co_return make_exit("unsure", tag + " model-menu row read failed (" + ordinary_failure_text() + ")", "INFO", true);
  }
  if (rows.empty()) {
    // Starts as an empty object so that a failed diagnosis still yields a complete message, only
    // with null entries in it.
    Record diag = Record::object();
    try {
      Record arg{{"groups", _CHATGPT_MODEL_ROW_GROUPS}, {"attr", mark}};
      Record d = co_await eval_script(page, _CHATGPT_MENU_DIAG_JS, std::move(arg));
      if (!d.is_null() && !d.empty()) diag = d;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
    Record sample = Record::array();
    Record all = entry(diag, "sample");
    if (all.is_array())
      for (size_t i = 0; i < all.size() && i < 6; ++i) sample.push_back(all[i]);
    std::string detail = "no rows mounted; aria-expanded=" + quoted_entry(diag, "expanded") +
                         ", hooks=" + core::plain_form(entry(diag, "per")) +
                         ", overlays=" + core::plain_form(entry(diag, "overlays"));
    co_return make_exit("unsure",
                   tag + " model menu mounted no rows within 3.5s after a " + how +
                       " press on the trigger (via " + core::plain_form(entry(opened, "via")) +
                       ", aria-expanded=" + quoted_entry(diag, "expanded") + ") — hooks " +
                       core::plain_form(entry(diag, "per")) + ", overlays " +
                       core::plain_form(entry(diag, "overlays")) + ", nearby text " +
                       core::json_text(sample) + " — leaving it to the next rung",
                   "WARN", true, detail);
  }
  Record shown = Record::array();
  for (size_t i = 0; i < rows.size() && i < 8; ++i) shown.push_back(cut(rows[i], 32));
  core::log(tag + " model menu opened via a " + how + " press and offered " +
            std::to_string(rows.size()) + " rows via " + row_group + ": " + core::json_text(shown));
  // Joins the group that found the trigger and the group that found the rows; a trigger found via
  // "x" with radio rows reads "x/radio".
  tr["via"] = core::plain_form(entry(opened, "via")) + "/" + row_group;
  Record head = Record::array();
  for (size_t i = 0; i < rows.size() && i < 5; ++i) head.push_back(cut(rows[i], 24));
  tr["detail"] = std::to_string(rows.size()) + " rows: " + core::json_text(head);

  // The row: chosen by the policy, marked, pressed.
  auto pick = choose_row(rows, policy.tier_words, policy.upgrade_verbs);
  // Both an empty pick and a negative index mean that no row fits.
  if (!pick || pick->index < 0) {
    // The no_target verdict tells the caller that the tier is not on offer, so it is given only
    // for rows found by their role. A bare class match could come from some other list, and then
    // the answer stays unsure.
    if (row_group == "menu-item-class")
      co_return make_exit("unsure",
                     tag + " no row names the '" + first_word +
                         "' tier, but the rows came from the class fallback — that may not be the "
                         "model menu at all, so this is NOT a no-Pro verdict",
                     "WARN", true);
    co_return make_exit("no_target",
                   tag + " no row names the '" + first_word +
                       "' tier — not settling for a lower one; the no-tier verdict goes to the caller",
                   "WARN", true);
  }
  const std::string label40 = qf(cut(pick->label, 40));
  Record clicked;
  try {
    Record arg{{"groups", _CHATGPT_MODEL_ROW_GROUPS}, {"via", row_group}, {"index", pick->index},
               {"expect", pick->label},           {"attr", mark},     {"value", "model-row"}};
    // The group name and label go along with the index because the page may have changed since the
    // rows were read.
    clicked = co_await eval_script(page, _CHATGPT_CLICK_ROW_JS, std::move(arg));
  } catch (...) {
    co_return make_exit("unsure", tag + " row click errored (" + ordinary_failure_text() + ")", "INFO", true);
  }
  if (!clicked.is_object() || entry(clicked, "clicked") != true)
    co_return make_exit("unsure",
                   tag + " did not click " + label40 + " (reason=" +
                       core::plain_form(entry(clicked, "reason")) + ")",
                   "INFO", true);
  std::string row_how = co_await _zv_real_click(page, "model-row", press_opts);
  if (row_how.empty())
    co_return make_exit("unsure", tag + " the " + label40 + " row could not be pressed", "INFO", true);

  // The proof: a fresh read of the trigger once the menu is closed.
  co_await core::sleep_for(std::chrono::milliseconds(1200));
  // Sent here, before the proof is read, which is why the two exits below do not ask for another
  // Escape.
  co_await escape(page);
  // The verdict rests on this second read alone; a press that went through is not enough to report
  // selected.
  Record post = co_await _chatgpt_read_effort_tier(page);
  const std::string post_text = text_entry(post, "text");
  if (entry(post, "on_target") == true)
    co_return make_exit("selected", tag + " selected " + label40 + " — trigger now reads " + qf(post_text) + " ✓",
                   "INFO", false, "picked " + label40);
  co_return make_exit("unverified",
                 tag + " clicked " + label40 + " but the trigger still reads " + qf(post_text) +
                     " — NOT claiming the tier was selected",
                 "WARN", false,
                 "pressed " + qf(cut(pick->label, 32)) + "; trigger still reads " +
                     qf(cut(core::plain_form(entry(post, "text")), 32)));
}

}  // namespace

// Passing an empty chooser restores the policy's picker.
void _set_effort_row_chooser_for_tests(EffortRowChooser chooser) { g_chooser = std::move(chooser); }

asio::awaitable<std::string> _chatgpt_pick_effort_tier(cdp::PagePtr page, EffortTierCall call,
                                                       std::shared_ptr<Record> trace) {
  // Lets callers without an interest in the trace pass null, since `pick_steps` dereferences it
  // unconditionally.
  if (!trace) trace = std::make_shared<Record>(Record::object());
  Exit e = co_await pick_steps(page, call, trace);
  // Applies the exit in a fixed order: detail, log line, Escape, verdict. An exception from
  // `pick_steps` skips all of it and goes straight to the caller.
  if (e.detail) (*trace)["detail"] = *e.detail;
  if (!e.line.empty()) core::log(e.line, e.level);
  if (e.escape) co_await escape(page);
  co_return e.verdict;
}

asio::awaitable<std::string> _chatgpt_select_effort_tier(cdp::PagePtr page, EffortTierCall call) {
  auto trace = std::make_shared<Record>(Record::object());
  const auto start = std::chrono::steady_clock::now();
  // Captures by reference, so each note holds the trace and the elapsed time as they are when it
  // is called, not when it is defined.
  auto note = [&](std::string detail) {
    core::DomNote n;
    n.phase = call.phase;
    n.via = text_entry(*trace, "via");
    n.press = text_entry(*trace, "press");
    n.ms = Record(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    n.detail = std::move(detail);
    return n;
  };
  std::string verdict;
  std::exception_ptr failed;
  try {
    verdict = co_await _chatgpt_pick_effort_tier(page, call, trace);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Cancellation is passed on without a ledger note, as it is not an outcome of the picker.
    if (core::is_cancellation(failed)) std::rethrow_exception(failed);
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      // The via and press gathered before the failure still go into this note, and the exception
      // is then rethrown, so the caller sees the error rather than a verdict.
      core::_dom_note("chatgpt.select_model", "error", note(_error_type_name(e) + ": " + e.what()));
      throw;
    }
  }
  // Only the ledger's word changes: selected is recorded as verified, while the caller still
  // receives selected. Other verdicts are recorded as they are.
  core::_dom_note("chatgpt.select_model", verdict == "selected" ? "verified" : verdict,
                  note(text_entry(*trace, "detail")));
  co_return verdict;
}

}  // namespace zv::browser::chatgpt
