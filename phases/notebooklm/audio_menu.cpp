/*
 * Opens the ⋮ menu of the audio entry on the NotebookLM page and clicks one of its rows, both
 * through scripts run in the page. Each full script is one arrow function over a parameter object
 * P, put together from shared fragments, while the selectors are passed in from the tables here.
 * _nlm_open_audio_menu has to come first: it clicks the trigger and polls until that trigger
 * reports itself expanded. _nlm_menu_pick then searches whatever menu is on screen, without
 * knowing who opened it, so callers should look at the first result before picking. Script
 * failures come back as members of the returned record.
 */
#include "phases/notebooklm/audio_menu.hpp"

#include <chrono>

#include "browser/browser.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/dom_ledger.hpp"
#include "core/loop.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

// The on-screen test of the NotebookLM page scripts (the share code keeps its own copy in a
// folder this one may not include).
const std::string kOnScreenJs = R"JS(
  const onScreen = (el) => {
    if (!el || !el.getBoundingClientRect) return false;
    const r = el.getBoundingClientRect();
    if (!r || r.width < 8 || r.height < 8) return false;
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (x < 0 || y < 0) return false;
    const vw = window.innerWidth || document.documentElement.clientWidth || 0;
    const vh = window.innerHeight || document.documentElement.clientHeight || 0;
    if (vw && x > vw) return false;
    if (vh && y > vh) return false;
    return true;
  };
)JS";

}  // namespace

// Icon fonts put the icon's name into the element's text, so a row can read "download Download".
// Text of known icon elements is removed first; then a first word that repeats is dropped, giving
// "Download", and so is a leading name with underscores, so "audio_magic_eraser Deep dive" gives
// "Deep dive". A one-word icon name outside those elements and before a different word stays in
// the label.
const std::string _NLM_LABEL_JS = R"JS(
  const ICON_SEL = 'mat-icon, .material-icons, .material-icons-extended, [class*="material-symbols"], [class*="google-symbols"]';
  const nlmLabel = (el) => {
    let s = (el.innerText || el.textContent || '');
    for (const ic of el.querySelectorAll(ICON_SEL)) {
      const t = ic.innerText || ic.textContent || '';
      if (t && s.includes(t)) s = s.replace(t, ' ');
    }
    s = s.replace(/\s+/g, ' ').trim();
    s = s.replace(/^([\w]+)\s+(?=\1\b)/i, '');
    s = s.replace(/^[a-z]+(?:_[a-z]+)+\s+/, '');
    return s;
  };
)JS";

// Scope order outranks selector order, which outranks page order: the weakest selector in the
// first scope beats the best one in the second. It calls onScreen without defining it, so a script
// that includes this fragment must include kOnScreenJs too.
const std::string _NLM_FIND_AUDIO_TRIGGER_JS = R"JS(
  const findTrigger = (P) => {
    for (const g of P.scopes) {
      for (const scope of document.querySelectorAll(g.sel)) {
        if (g.needs) {
          const t = scope.innerText || scope.textContent || '';
          if (!t.includes(g.needs)) continue;
        }
        for (const sel of P.triggers)
          for (const b of scope.querySelectorAll(sel))
            if (onScreen(b)) return {el: b, via: g.name, hook: sel};
      }
    }
    return null;
  };
)JS";

namespace {

// Reads the fragments while the globals of this file are being initialized, which happens from top
// to bottom. A fragment must therefore be defined above the script that uses it, or it would be
// read before it is constructed.
std::string fn(std::initializer_list<const std::string*> parts, const char* steps) {
  std::string s = "(P) => {";
  for (auto* p : parts) s += *p;
  return s + steps + "}";
}

}  // namespace

// The position and label of the button are read before the click, because the page may redraw or
// replace the button in response to it.
const std::string _NLM_OPEN_AUDIO_MENU_JS = fn({&kOnScreenJs, &_NLM_FIND_AUDIO_TRIGGER_JS}, R"JS(
  const hit = findTrigger(P);
  if (!hit) return {opened: false, via: '', reason: 'no_scoped_trigger'};
  const b = hit.el;
  const inCard = !!b.closest('artifact-library-item');
  const inStudio = !!b.closest('studio-panel');
  const label = b.getAttribute('aria-label') || '';
  try { b.click(); } catch (e) { return {opened: false, via: hit.via, reason: 'click_threw'}; }
  return {opened: true, via: hit.via, hook: hit.hook, in_audio_card: inCard, in_studio: inStudio,
          label: label.slice(0, 40)};
)JS");

// Searches for the trigger again, as a page element isn't kept between two script runs. Only
// trigger_expanded decides success on the C++ side: some other expanded control on the page raises
// `outside` but doesn't count as the audio menu being open.
const std::string _NLM_AUDIO_MENU_VERIFY_JS = fn({&kOnScreenJs, &_NLM_FIND_AUDIO_TRIGGER_JS}, R"JS(
  const scopeSel = P.scopes.map((g) => g.sel).join(', ');
  let inScope = 0, outside = 0;
  for (const el of document.querySelectorAll('[aria-expanded="true"]')) {
    if (scopeSel && el.closest(scopeSel)) inScope++; else outside++;
  }
  const hit = findTrigger(P);
  return {in_scope: inScope, outside, trigger_found: !!hit,
          trigger_expanded: !!hit && hit.el.getAttribute('aria-expanded') === 'true'};
)JS");

// Takes its rows from the first visible panel that has labelled ones. Denied rows are removed
// before matching, so a row can't be clicked even if `want` names it; the words match whole, so
// "delete" blocks "delete forever" but not "undeleted". Exact labels go before prefixes: "rename"
// wins over an earlier "rename all". `want` must not hold an empty string, which is a prefix of
// every label.
const std::string _NLM_MENU_PICK_JS = fn({&kOnScreenJs, &_NLM_LABEL_JS}, R"JS(
  const want = (P.want || []).map((w) => String(w).toLowerCase());
  const deny = (P.deny || []).map((w) => String(w).toLowerCase());
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const denied = (label) => deny.some((w) => new RegExp('\\b' + esc(w) + '\\b', 'i').test(label));
  let rows = [], via = '';
  for (const sel of P.scopes) {
    for (const panel of document.querySelectorAll(sel)) {
      if (!onScreen(panel)) continue;
      for (const el of panel.querySelectorAll(P.rowSel)) {
        if (!onScreen(el)) continue;
        const label = nlmLabel(el).toLowerCase();
        if (label) rows.push({el, label});
      }
      if (rows.length) { via = sel; break; }
    }
    if (rows.length) break;
  }
  if (!rows.length) return {clicked: false, reason: 'no_menu_rows'};
  const blocked = rows.filter((r) => denied(r.label)).map((r) => r.label.slice(0, 40));
  const safe = rows.filter((r) => !denied(r.label));
  const chosen = safe.find((r) => want.includes(r.label)) ||
                 safe.find((r) => want.some((w) => r.label.startsWith(w)));
  if (!chosen) return {clicked: false, reason: 'no_match', via, blocked, rows: rows.map((r) => r.label.slice(0, 40))};
  try { chosen.el.click(); } catch (e) { return {clicked: false, reason: 'click_threw'}; }
  return {clicked: true, label: chosen.label.slice(0, 60), via, blocked};
)JS");

// Ordered from narrow to wide. `needs` restricts the first scope to cards whose text contains that
// icon name; the later ones accept any match, so a hit through "studio-panel" may belong to
// another control, and `via` tells the caller which scope it was.
const Record _NLM_AUDIO_MENU_SCOPES = Record::array({
    Record{{"name", "audio-card"}, {"sel", "artifact-library-item"}, {"needs", "audio_magic_eraser"}},
    Record{{"name", "artifact-item"}, {"sel", "studio-panel artifact-library artifact-library-item"}, {"needs", ""}},
    Record{{"name", "studio-panel"}, {"sel", "studio-panel"}, {"needs", ""}},
});
// The exact label is tried first, then any label containing "more" in either case, then any button
// that announces a menu.
const std::vector<std::string> _NLM_AUDIO_TRIGGER_SELS = {
    "button[aria-label=\"More\"]", "button[aria-label*=\"more\" i]", "button[aria-haspopup=\"menu\"]"};
// The ARIA role comes first and the general overlay container last, since that one can hold things
// other than menus.
const std::vector<std::string> _NLM_MENU_PANEL_SCOPES = {"[role=\"menu\"]", ".mat-mdc-menu-panel",
                                                         ".mat-menu-panel", ".cdk-overlay-pane"};
const std::string _NLM_MENU_ROW_SEL =
    "[role=\"menuitem\"], [role=\"menuitemradio\"], [role=\"option\"], button, li";
// Takes effect only when it is passed as the `deny` argument; _nlm_menu_pick doesn't add these
// words itself.
const std::vector<std::string> _NLM_MENU_DENY = {"delete", "remove", "trash", "discard"};

namespace {

// Opening and checking use the same parameters, so both search by the same rules for the trigger.
Record open_params() {
  Record p = Record::object();
  p["scopes"] = _NLM_AUDIO_MENU_SCOPES;
  p["triggers"] = _NLM_AUDIO_TRIGGER_SELS;
  return p;
}

// True, False or None the way the ledger detail spells them.
std::string py_bool(const Record& r, const char* k) {
  if (!r.contains(k) || !r[k].is_boolean()) return "None";
  return r[k].get<bool>() ? "True" : "False";
}

// A missing or non-numeric member reads "None", which keeps "not measured" apart from a real count
// of 0 in the ledger detail.
std::string py_int(const Record& r, const char* k) {
  if (!r.contains(k) || !r[k].is_number()) return "None";
  return std::to_string(r[k].get<long long>());
}

// Here a missing count becomes 0, so the returned record has a number even when the check failed.
int int_at(const Record& r, const char* k) {
  return r.contains(k) && r[k].is_number() ? r[k].get<int>() : 0;
}

}  // namespace

// `opened` says that the click was made, `verified` that the trigger then reported itself
// expanded; the first can be true without the second. The arguments are taken by value because the
// coroutine uses them after it has been suspended.
asio::awaitable<Record> _nlm_open_audio_menu(cdp::PagePtr page, std::string label) {
  const Record params = open_params();
  Record res;
  try {
    res = co_await browser::eval_script(page, _NLM_OPEN_AUDIO_MENU_JS, params);
  } catch (const std::exception& e) {
    (void)browser::ordinary_failure_text();
    co_return Record{{"opened", false}, {"verified", false}, {"via", ""},
                     {"reason", "evaluate_failed:" + browser::_error_type_name(e)}, {"outside", 0}};
  }
  // A result that isn't an object becomes an empty one, which the next test treats as not opened.
  if (!res.is_object()) res = Record::object();
  if (!core::truthy(res, "opened")) {
    // Fills in the members that the script leaves out on this path and keeps its `via` and
    // `reason`. No ledger note is written, because nothing was clicked.
    res["opened"] = false;
    res["verified"] = false;
    res["outside"] = 0;
    co_return res;
  }
  Record check = Record::object();
  // Five checks with four waits between them, at about 0, 250, 500, 750 and 1000 ms plus the time
  // of the scripts, because the menu may take a moment to open. The first success ends the loop.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) co_await core::sleep_for(250ms);
    try {
      check = co_await browser::eval_script(page, _NLM_AUDIO_MENU_VERIFY_JS, params);
    } catch (...) {
      const std::string why = browser::ordinary_failure_text();
      // The click has already been made, so a failing check doesn't undo `opened`. Clearing the
      // result drops older readings, and the menu is then reported as unverified with "None" in
      // the detail.
      check = Record::object();
      core::log("[" + label + "] audio ⋮ open-verify skipped: " + why, "DEBUG");
      break;
    }
    if (!check.is_object()) check = Record::object();
    if (core::truthy(check, "trigger_expanded")) break;
  }
  const bool verified = core::truthy(check, "trigger_expanded");
  const std::string via = res.contains("via") && res["via"].is_string() ? res["via"].get<std::string>() : "";
  std::string detail;
  // The detail is written only for a miss, for example trigger_found=True
  // expanded_outside_scope=1, which shows that the button was there but something else was
  // expanded.
  if (!verified) {
    const std::string hook =
        res.contains("hook") && res["hook"].is_string() ? "'" + res["hook"].get<std::string>() + "'" : "None";
    detail = "trigger_found=" + py_bool(check, "trigger_found") +
             " expanded_outside_scope=" + py_int(check, "outside") + " hook=" + hook;
  }
  core::_dom_note("notebooklm.open_audio_menu", verified ? "verified" : "missed",
                  core::DomNote{.phase = 3, .via = via, .detail = detail});
  res["verified"] = verified;
  res["outside"] = int_at(check, "outside");
  res["in_scope"] = int_at(check, "in_scope");
  co_return res;
}

// Makes one attempt without waiting for rows to appear, so the menu must already be on screen;
// otherwise the script answers no_menu_rows.
asio::awaitable<Record> _nlm_menu_pick(cdp::PagePtr page, std::vector<std::string> want,
                                       std::vector<std::string> deny) {
  Record params = Record::object();
  params["scopes"] = _NLM_MENU_PANEL_SCOPES;
  params["rowSel"] = _NLM_MENU_ROW_SEL;
  params["want"] = want;
  params["deny"] = deny;
  Record res;
  try {
    res = co_await browser::eval_script(page, _NLM_MENU_PICK_JS, params);
  } catch (const std::exception& e) {
    (void)browser::ordinary_failure_text();
    co_return Record{{"clicked", false}, {"reason", "evaluate_failed:" + browser::_error_type_name(e)}};
  }
  // An unusable result becomes an empty object without a `clicked` member, so callers should test
  // for a truthy `clicked` instead of assuming that it exists.
  if (!res.is_object()) res = Record::object();
  co_return res;
}

}  // namespace zv::phases
