/*
 * Obtains the public share link of a NotebookLM notebook, first by scripting the page's share
 * dialog and then, if that falls short, by a vision-driven mission. extract_notebooklm_url leads:
 * it clears a leftover overlay, opens the dialog, lets _set_nlm_public_and_get_link open the
 * access and read the link, and starts the mission when the link or the access is still missing.
 * The page scripts answer with a word, a flag, a count or a small object, whose type is checked
 * before use. One tally of clipboard waits runs through both ways. Ordinary failures become log
 * lines and error text, while a cancellation passes through. The ChatGPT mission here stands apart
 * and shares only the agent loop.
 */
#include "phases/links/notebooklm_share.hpp"

#include <utility>
#include <vector>

#include "browser/copy_gate.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/dom_ledger.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "phases/links/share_kit.hpp"
#include "phases/mendrel.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// A variable, not a constant: _chatgpt_share_cua reads it at each call, so a changed value applies
// from the next mission on.
std::chrono::steady_clock::duration _CHATGPT_SHARE_CUA_CAP = 120s;

// The page-side twin of is_notebooklm_url. The two must agree, because a URL picked by the script
// is tested again in C++ and dropped if that test refuses it. The "." before the apex keeps out a
// host that merely ends in the same letters. It must stay above _NLM_SHARE_LINK_READ_JS, which
// copies its text when the program starts.
const std::string _JS_IS_NLM_URL = std::string(R"JS(const isNb = (v) => {
  if (!v) return false;
  try {
    const u = new URL(String(v).trim());
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
    const apex = ')JS") + std::string(core::_GOOGLE_APEX_DOMAIN) + R"JS(';
    const h = u.hostname.toLowerCase();
    if (h !== apex && !h.endsWith('.' + apex)) return false;
    return /^\/notebook\/[^\/\s?#]+/.test(u.pathname);
  } catch (e) {
    return false;
  }
};
)JS";

// Judges an element by its centre: in a window 800 wide, a button at left 790 and 40 wide has its
// centre at 810 and counts as off screen. Anything under 8 pixels in either direction is refused,
// and a window size of 0 skips that upper bound.
const std::string _NLM_ONSCREEN_JS = R"JS(const onScreen = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 8 || r.height < 8) return false;
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  if (cx < 0 || cy < 0) return false;
  if (window.innerWidth && cx > window.innerWidth) return false;
  if (window.innerHeight && cy > window.innerHeight) return false;
  return true;
};
)JS";

namespace {

// The dialog roots: every element of each scope selector, in order, larger than 200 x 100.
constexpr const char* kRootsJs = R"JS(const dialogRoots = (scopes) => {
  const out = [];
  for (const sel of scopes || []) {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width > 200 && r.height > 100) out.push(el);
    }
  }
  return out;
};
// Elements matching `sel` inside the roots (a root itself included), in root order.
const within = (roots, sel) => {
  const out = [];
  for (const r of roots) {
    if (r.matches(sel) && !out.includes(r)) out.push(r);
    for (const el of r.querySelectorAll(sel)) if (!out.includes(el)) out.push(el);
  }
  return out;
};
)JS";

// Wraps a script body in a function of `arg` with the dialog helpers in front. The body must
// return its own value, and the caller must pass scopes_arg(), from which the roots are found.
std::string with_roots(const char* body) { return std::string("(arg) => {\n") + kRootsJs + body + "\n}"; }

// The access control: inside the dialog first, the whole document only when nothing there
// qualifies; then a "Notebook access" label's neighbouring button.
const std::string kAccessOpener = with_roots(R"JS(
  const SEL = 'button, [role="button"], [role="combobox"], [role="listbox"], select, [aria-haspopup]';
  const text = (el) => String(el.innerText || el.textContent || '').toLowerCase();
  const context = (el) => {
    const d = el.closest('div');
    return d ? String(d.innerText || '').toLowerCase() : '';
  };
  const fits = (el) => {
    const t = text(el);
    if (['restricted', 'only people', 'not shared', 'private'].some((w) => t.includes(w))) return true;
    return context(el).includes('notebook access') && (t.includes('off') || t.length < 30);
  };
  const first = (els) => { for (const el of els) if (fits(el)) return el; return null; };
  const hit = first(within(dialogRoots(arg.scopes), SEL)) || first(document.querySelectorAll(SEL));
  if (hit) { hit.click(); return 'opened'; }
  for (const el of document.querySelectorAll('label, span, div, h3, h4')) {
    if (!String(el.innerText || '').toLowerCase().includes('notebook access')) continue;
    const near = el.nextElementSibling || el.parentElement;
    const b = near && near.querySelector('button, [role="button"], select');
    if (b) { b.click(); return 'opened'; }
  }
  return '';)JS");

// The "anyone" row: inside the dialog and the overlay panes (where a select's options
// render) first, the whole document only when nothing there qualifies.
const std::string kOptionPicker = with_roots(R"JS(
  const SEL = '[role="option"], [role="menuitem"], [role="menuitemradio"], li, label';
  const fits = (el) => String(el.innerText || el.textContent || '').toLowerCase().includes('anyone');
  const first = (els) => { for (const el of els) if (fits(el)) return el; return null; };
  const roots = dialogRoots(arg.scopes);
  for (const p of document.querySelectorAll('.cdk-overlay-pane')) if (!roots.includes(p)) roots.push(p);
  const hit = first(within(roots, SEL)) || first(document.querySelectorAll(SEL));
  if (hit) { hit.click(); return 'selected'; }
  return '';)JS");

// Save, Done or Apply: inside the dialog first, then the whole document.
const std::string kSave = with_roots(R"JS(
  const fits = (b) => ['save', 'done', 'apply'].includes(String(b.innerText || '').trim().toLowerCase());
  const first = (els) => { for (const el of els) if (fits(el)) return el; return null; };
  const hit = first(within(dialogRoots(arg.scopes), 'button')) || first(document.querySelectorAll('button'));
  if (hit) { hit.click(); return 'saved'; }
  return '';)JS");

// Own text: the direct text-node children only (an open option list inside its trigger would
// otherwise lend it a row's text).
constexpr const char* kOwnTextJs = R"JS(const ownText = (el) => Array.from(el.childNodes)
  .filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').toLowerCase();
)JS";

// Reads without clicking, and answers false when there is no dialog. A trigger's own text is tried
// first; failing that, the first selected or checked element of the first dialog must carry the
// phrase.
const std::string kPublicCheck = std::string("() => {\n") + kOwnTextJs + R"JS(
  const PHRASE = 'anyone with the link';
  const trig = '[role="dialog"] [role="combobox"], [role="dialog"] [aria-haspopup="listbox"], [role="dialog"] button[aria-expanded]';
  for (const el of document.querySelectorAll(trig)) if (ownText(el).includes(PHRASE)) return true;
  const dlg = document.querySelector('[role="dialog"]');
  if (!dlg) return false;
  const sel = dlg.querySelector('[aria-selected="true"], [aria-checked="true"], [data-selected="true"]');
  return !!sel && String(sel.innerText || '').toLowerCase().includes(PHRASE);
})JS";

Record scopes_arg() {
  // The order of the scopes is kept and matters: the scripts take the first fitting element in
  // root order.
  Record scopes = Record::array();
  for (auto s : _NLM_DIALOG_SCOPES) scopes.push_back(std::string(s));
  return Record{{"scopes", scopes}};
}

// The unqualified type name of the exception being handled; rethrows a cancellation.
std::string current_type_name() {
  (void)browser::ordinary_failure_text();
  // A bare throw needs an exception being handled, so this may be called from inside a catch block
  // only; elsewhere it would end the program.
  try {
    throw;
  } catch (const std::exception& e) {
    return browser::_error_type_name(e);
  }
}

// A missing key, a non-string value and an answer that is no object all read as empty, so an odd
// answer from the page counts as nothing found instead of throwing.
std::string text_of(const Record& r, const char* key) {
  if (r.is_object() && r.contains(key) && r[key].is_string()) return r[key].get<std::string>();
  return {};
}

// Whether `key` holds the boolean true (a truthy number or text does not count).
bool is_true(const Record& r, const char* key) {
  return r.is_object() && r.contains(key) && r[key].is_boolean() && r[key].get<bool>();
}

// Gives text such as ['Restricted', 'Viewer'] for the log, and "[]" when there is no sample. An
// entry that is not a string is shown as its JSON.
std::string sample_list(const Record& r) {
  std::string out = "[";
  if (r.is_object() && r.contains("sample") && r["sample"].is_array()) {
    bool first = true;
    for (const auto& v : r["sample"]) {
      if (!first) out += ", ";
      first = false;
      out += "'" + (v.is_string() ? v.get<std::string>() : v.dump()) + "'";
    }
  }
  return out + "]";
}

// Gives is_notebooklm_url the signature that the clipboard reader and the copy guard are handed.
bool accept_notebook(const std::string& v) { return is_notebooklm_url(v); }

}  // namespace

// Answers {url, via}, where url is a real link, the marker "clipboard" after a click on a copy
// button, or empty. Text fields come first, in the dialog and then the whole document, as they
// need no clipboard. Copy buttons are looked for inside the dialog roots alone, because the page
// behind may have copy buttons for other content. "Copy all" is passed over, and `copy: false`
// returns before any click.
const std::string _NLM_SHARE_LINK_READ_JS = std::string("(arg) => {\n") + _JS_IS_NLM_URL +
                                            _NLM_ONSCREEN_JS + kRootsJs + R"JS(
  const roots = dialogRoots(arg && arg.scopes);
  const FIELDS = 'input[readonly], input[type="text"], input[type="url"], textarea';
  const value = (el) => String(el.value || el.getAttribute('value') || '');
  for (const scope of [...roots, document]) {
    for (const el of scope.querySelectorAll(FIELDS)) {
      const v = value(el);
      if (isNb(v)) return {url: v, via: 'input'};
    }
  }
  const norm = (el) => String(el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim().toLowerCase();
  if (arg && arg.copy === false) return {url: '', via: 'no_copy_without_lock'};
  for (const b of within(roots, 'button, [role="button"]')) {
    if (!onScreen(b)) continue;
    const t = norm(b);
    if (!t) continue;
    if (!(t.includes('copy link') || (t.includes('copy') && !t.includes('copy all')))) continue;
    try {
      b.click();
      return {url: 'clipboard', via: 'copy'};
    } catch (e) {
      return {url: '', via: 'copy_threw'};
    }
  }
  return {url: '', via: roots.length ? 'no_link_in_dialog' : 'no_dialog'};
})JS";

// Run when no "anyone" row could be clicked, to tell "already public" from "not found". It changes
// nothing on the page. Unlike kPublicCheck it falls back to the whole body when no dialog is open.
// Rows without a size are left out, and the texts are cut to 40 and 60 characters to keep the log
// line short.
const std::string _NLM_ACCESS_DIAG_JS = std::string("() => {\n") + kOwnTextJs + R"JS(
  const PHRASE = 'anyone with the link';
  const norm = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  const dlg = document.querySelector('[role="dialog"]');
  const scope = dlg || document.body;
  const triggers = Array.from(scope.querySelectorAll('[role="combobox"], [aria-haspopup="listbox"], button[aria-expanded], select'));
  let already = triggers.some((t) => ownText(t).includes(PHRASE));
  if (!already) {
    const sel = scope.querySelector('[aria-selected="true"], [aria-checked="true"], [data-selected="true"]');
    already = !!sel && norm(sel.innerText).toLowerCase().includes(PHRASE);
  }
  const rows = [];
  for (const el of scope.querySelectorAll('[role="option"], [role="menuitem"], [role="menuitemradio"], li')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const t = norm(el.innerText).slice(0, 40);
    if (t) rows.push(t);
  }
  return {already, dialog: !!dlg, rows: rows.length, sample: rows.slice(0, 4),
          access: triggers.length ? norm(triggers[0].innerText).slice(0, 60) : ''};
})JS";

// Best effort: a failure is logged at DEBUG and the caller carries on with the share attempt.
asio::awaitable<void> _dismiss_stale_overlay(cdp::PagePtr page, std::string label) {
  const std::string tag = "[" + label + "] ";
  try {
    const std::string sel(_STALE_OVERLAY_SELECTOR);
    // With no overlay present, Escape is not pressed at all, so an ordinary page is left as it
    // was.
    if (!co_await page->query_selector(sel)) co_return;
    co_await page->keyboard().press("Escape");
    // The page gets a moment to react to Escape before the second look decides whether the
    // elements must be removed by force.
    co_await core::wait_clock().sleep(400ms);
    if (!co_await page->query_selector(sel)) {
      core::log(tag + "cleared a stale modal backdrop with Escape");
      co_return;
    }
    const Record removed = co_await browser::eval_script(
        page,
        "(sel) => { const els = Array.from(document.querySelectorAll(sel)); "
        "els.forEach((e) => e.remove()); return els.length; }",
        Record(sel));
    // An answer that is not a number counts as none removed, and nothing is logged.
    const long long n = removed.is_number() ? removed.get<long long>() : 0;
    if (n != 0)
      core::log(tag + "removed " + std::to_string(n) +
                    " stale modal backdrop(s) that were swallowing clicks",
                "WARN");
  } catch (...) {
    core::log(tag + "stale-overlay dismissal skipped: " + browser::ordinary_failure_text(), "DEBUG");
  }
}

// Gives the link, whether the dialog itself read as public, and whether the access was set or
// already open. An ordinary failure does not reach the caller: the tuple then holds what was
// gathered up to that point, and the ledger notes are still written.
asio::awaitable<std::tuple<std::string, bool, bool>> _set_nlm_public_and_get_link(
    cdp::PagePtr page, std::string label, core::ClipboardWaitsPtr waits) {
  const std::string tag = "[" + label + "] ";
  std::string url;
  // access_set means the option was clicked or already in force; public_verified needs the dialog
  // to say so when read back. The first can be true without the second.
  bool public_verified = false, access_set = false, already_public = false;
  // Stays empty if the flow fails before the read, and the ledger then reports the channel as
  // "unknown".
  std::string read_channel;
  auto& clock = core::wait_clock();
  try {
    // 1-2. The access control and its "anyone" row.
    const Record opened = co_await browser::eval_script(page, kAccessOpener, scopes_arg());
    // Not finding the control does not end the flow: the link is still read below, only with
    // access_set left false.
    if (!(opened.is_string() && opened.get<std::string>() == "opened")) {
      core::log(tag + "could not find the 'Notebook access' control — access was NOT changed; "
                      "the link may be private",
                "WARN");
    } else {
      // The option list has to render after the click before the picker can find a row in it.
      co_await clock.sleep(1s);
      const Record picked = co_await browser::eval_script(page, kOptionPicker, scopes_arg());
      co_await clock.sleep(1s);
      if (picked.is_string() && picked.get<std::string>() == "selected") {
        access_set = true;
        core::log(tag + "Set Notebook access to 'Anyone with the link'");
      } else {
        // Starts as an empty object so that, if the diagnostic fails, each lookup below reads as
        // missing. The inner try keeps such a failure from ending the flow before the link is
        // read.
        Record diag = Record::object();
        try {
          Record d = co_await browser::eval_script(page, _NLM_ACCESS_DIAG_JS);
          if (d.is_object()) diag = std::move(d);
        } catch (...) {
          core::log(tag + "access diagnostic skipped (" + current_type_name() + ")", "DEBUG");
        }
        if (is_true(diag, "already")) {
          // access_set is raised as well, although nothing was clicked: the caller takes it as
          // "the access is right" and then needs no mission if it also has a notebook URL.
          access_set = already_public = true;
          core::log(tag + "Notebook access already reads 'Anyone with the link' — nothing to change");
        } else {
          // "?" means the diagnostic gave no count, which is different from a count of 0 rows.
          std::string rows = "?";
          if (diag.contains("rows")) rows = diag["rows"].is_string() ? diag["rows"].get<std::string>()
                                                                     : diag["rows"].dump();
          std::string access = text_of(diag, "access");
          if (access.empty()) access = "(none found)";
          core::log(tag + "no 'Anyone with the link' option to click, and the control does not "
                          "already read it — dialog=" +
                        (is_true(diag, "dialog") ? "yes" : "NO") + " option-rows=" + rows +
                        " control=" + access + " rows=" + sample_list(diag),
                    "WARN");
        }
      }
    }

    {
      // 3-5. From arming to the last read the clipboard is this dialog's alone: another
      // worker's copy in between would otherwise pass for this notebook's link.
      core::ClipboardLock lock;
      // A busy clipboard is not a failure of the share attempt: the lock stays unheld and the
      // dialog's text fields can still give the link.
      try {
        lock = co_await core::acquire_clipboard_lock(waits);
      } catch (const core::ClipboardBusy& e) {
        core::log(tag + "clipboard busy — the share link is read from the dialog only (" + e.what() + ")",
                  "WARN");
      }
      // Without the lock the dialog's Copy link is not clicked: its copy would land on a
      // clipboard another worker is reading.
      Record arg = scopes_arg();
      // With false here the script returns "no_copy_without_lock" instead of clicking, and that
      // channel shows up in the log and the ledger.
      arg["copy"] = lock.held();
      // What the clipboard held before the emptying, or kept through it, is never this Copy link's.
      browser::RoadCopy road(page, waits);
      // Arming has to come before the script, because the script itself may click Copy link, and
      // that copy must be told apart from what the clipboard held earlier.
      co_await road.arm(lock);
      Record read = co_await browser::eval_script(page, _NLM_SHARE_LINK_READ_JS, std::move(arg));
      if (!read.is_object()) read = Record::object();
      const std::string link = text_of(read, "url");
      read_channel = text_of(read, "via");
      core::log(tag + "share-link read: via='" + read_channel + "' " +
                    (link.empty() ? "no link" : "link found"),
                "DEBUG");
      // "clipboard" is the script's marker for a clicked button, not a link. The half second gives
      // the page time to complete its copy.
      if (link == "clipboard") {
        co_await clock.sleep(500ms);
        const auto got =
            co_await core::_read_clipboard_after_copy(lock, accept_notebook, road.poll(), road.armed());
        const std::string accepted = got.first, seen = got.second;
        bool taken = false;
        // Text of the right form is not enough: the link is kept only if the armed copy check also
        // takes it as this click's result.
        if (!accepted.empty()) taken = co_await road.take(lock, accepted);
        if (taken) {
          url = core::strip(accepted);
        } else if (!seen.empty()) {
          // Logged with at most 60 characters of what was seen, and not at all when the clipboard
          // showed nothing.
          core::log(tag + "'Copy link' clicked but the clipboard held no notebook URL ('" +
                        core::cut_chars(seen, 60) + "')",
                    "WARN");
        }
      } else if (is_notebooklm_url(link)) {
        // A link from a text field is tested again in C++, so it is held to the same rule as one
        // from the clipboard.
        url = core::strip(link);
      }
    }

    // 6. The dialog's own word on the access.
    try {
      // Read before the Save click, because the check needs a dialog on the page. It has its own
      // try so that a failed check leaves public_verified false and Save is still clicked.
      const Record ok = co_await browser::eval_script(page, kPublicCheck);
      public_verified = ok.is_boolean() && ok.get<bool>();
    } catch (...) {
      core::log(tag + "public-access DOM verify skipped: " + browser::ordinary_failure_text(),
                "DEBUG");
    }

    // 7. Save.
    (void)co_await browser::eval_script(page, kSave, scopes_arg());
    // Leaves the page a second to apply the change before the caller closes the dialog with
    // Escape.
    co_await clock.sleep(1s);

    // 8.
    if (public_verified)
      core::log(tag + "Public share DOM-verified — link is shareable");
    else if (already_public)
      core::log(tag + "Public share: the control already read 'Anyone with the link' — no change "
                      "needed");
    else if (access_set)
      core::log(tag + "Public share: the option was clicked but the dialog did not confirm it "
                      "back. The strict check is inconclusive here, not negative — the link is "
                      "most likely public");
    else
      core::log(tag + "Public share NEITHER set nor verified — the returned link may genuinely "
                      "be private",
                "WARN");

    // 9.
    if (_mendrel_is_enabled()) {
      // Both observations are handed results already reached, so they do not alter the link or the
      // flags.
      co_await _mendrel_shadow_observe(page, "notebooklm.set_public_access", public_verified);
      co_await _mendrel_shadow_observe(page, "notebooklm.copy_share_link", is_notebooklm_url(url));
    }
  } catch (...) {
    // Whatever was set before the failure is kept, so a link that was already read still reaches
    // the caller when, say, the Save script throws.
    core::log(tag + "NLM public share flow: " + browser::ordinary_failure_text(), "WARN");
  }

  // 10. The ledger, whatever happened above.
  if (already_public)
    core::_dom_note("notebooklm.set_public_access", "already",
                    {.phase = 3, .detail = "already 'Anyone with the link'"});
  else if (access_set)
    core::_dom_note("notebooklm.set_public_access", "verified", {.phase = 3});
  else
    core::_dom_note("notebooklm.set_public_access", "missed",
                    {.phase = 3, .detail = "no 'Anyone with the link' option was clicked"});
  // Judged apart from the access: a link can be noted as verified here while the access is noted
  // as missed, and the other way round.
  if (is_notebooklm_url(url))
    core::_dom_note("notebooklm.copy_share_link", "verified", {.phase = 3});
  else
    core::_dom_note("notebooklm.copy_share_link", "missed",
                    {.phase = 3,
                     .detail = "no notebook URL obtained (read channel: " +
                               (read_channel.empty() ? std::string("unknown") : read_channel) + ")"});
  co_return std::tuple<std::string, bool, bool>{url, public_verified, access_set};
}

// The client comes in by value, so the coroutine has its own for as long as the mission runs.
// Nothing is caught here; a failure goes to the caller.
asio::awaitable<Record> _chatgpt_share_cua(core::llm::AnthropicClient client,
                                           browser::BrowserPtr browser, bool verbose,
                                           browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  // Two limits apply, six iterations and _CHATGPT_SHARE_CUA_CAP, and the mission ends at whichever
  // comes first.
  opts.max_iterations = 6;
  opts.verbose = verbose;
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop_within(_CHATGPT_SHARE_CUA_CAP, client, browser,
                                                std::string(_CHATGPT_SHARE_SYSTEM),
                                                std::string(_CHATGPT_SHARE_MISSION), opts);
}

// Sets an iteration limit but no time cap of its own, unlike _chatgpt_share_cua; the extractor is
// ready for a TimeoutError from the call that runs it.
asio::awaitable<Record> _nlm_share_cua(core::llm::AnthropicClient client,
                                       browser::BrowserPtr browser, std::string mission,
                                       bool verbose, browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 10;
  opts.verbose = verbose;
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop(client, browser, std::string(_NLM_SHARE_SYSTEM),
                                         std::move(mission), opts);
}

std::string _first_notebook_url_in(std::string_view text) {
  // The match stops at white space, quotes, angle brackets and a closing parenthesis, so a URL
  // written in brackets or quotes comes out without them.
  static const core::Regex re("https?://[^\\s<>\"')]+");
  for (const auto& m : re.find_all(text)) {
    std::string u = m.str();
    // Other links earlier in the answer are passed over, so the result is the first notebook URL
    // and not merely the first URL.
    if (is_notebooklm_url(u)) return u;
  }
  return {};
}

// Describes the mission and how to start it; nothing runs until the factory is called.
browser::HotspotStep _nlm_share_hotspot(core::llm::AnthropicClient client,
                                        browser::BrowserPtr browser, bool verbose,
                                        browser::CopyGuardPtr guard) {
  const std::string mission(_NLM_SHARE_MISSION);
  browser::HotspotStep step;
  step.hotspot_id = "nlm-share";
  step.phase = 3;
  step.platform = "notebooklm";
  step.current_step = "share_set_public_get_link";
  // The mission is told not to read the URL back because its guard keeps what was copied, and the
  // extractor takes the link from there.
  step.context_hint =
      "the DOM share attempt didn't yield a public link — click Share, set 'Notebook access' to "
      "'Anyone with the link', then Copy link and Save. Do not try to read the URL back.";
  step.expected_outcome = "'Copy link' has been clicked with access set to 'Anyone with the link'";
  step.mission_prompt = mission;
  step.copy_guard = guard;
  // The captures are copies, so the factory can be called after this function has returned. The
  // guard is one shared object, in the step, the mission and the extractor alike, which is how the
  // copied link gets back.
  step.cua_coro_factory = [client, browser, mission, verbose, guard] {
    return _nlm_share_cua(client, browser, mission, verbose, guard);
  };
  return step;
}

// With a blank tab URL and no share button, the text ends "tab URL was <blank>; DOM share attempt:
// share button not found (selector rotated?)". The tab URL is cut to 100 characters, and the
// second part is left out when the DOM attempt reported nothing.
std::string _nlm_link_error(std::string_view url, std::string_view dom_err) {
  std::string e = "no notebook URL on any read channel (share DOM, clipboard, vision); tab URL was " +
                  (url.empty() ? std::string("<blank>") : core::cut_chars(url, 100));
  if (!dom_err.empty()) e += "; DOM share attempt: " + std::string(dom_err);
  return e;
}

// The result starts from the tab's own address, so a notebook URL can be returned even when both
// attempts fail. Whether it was seen to be public is told by `verified`, not by the presence of a
// URL.
asio::awaitable<LinkResult> extract_notebooklm_url(browser::BrowserPtr browser,
                                                   const core::llm::AnthropicClient* cua_client,
                                                   LinkExtractOptions options) {
  const bool verbose = options.verbose;
  // One tally for the dialog's Copy link and the mission after it.
  if (!options.clipboard_waits) options.clipboard_waits = std::make_shared<core::ClipboardWaits>();
  auto& clock = core::wait_clock();
  cdp::PagePtr page = browser->page;
  std::string url = browser->current_url();
  bool public_verified = false, access_set = false;
  std::string dom_err;

  try {
    co_await _dismiss_stale_overlay(page);
    bool dialog_seen = false;
    auto share = co_await page->query_selector(
        "button[aria-label*=\"Share\"], button[aria-label*=\"share\"], [class*=\"share\"] button");
    if (share) {
      cdp::ClickOptions click;
      // The click gives up after 8 seconds, and that failure leads to the vision attempt like any
      // other here.
      click.timeout = cdp::Millis(8000);
      co_await share->click(click);
      co_await clock.sleep(2s);
      // Used for the observation below only; the access and link steps run whether or not a dialog
      // was recognised.
      dialog_seen = static_cast<bool>(
          co_await page->query_selector("[role=\"dialog\"], [role=\"alertdialog\"], mat-dialog-container"));
      auto [link, dom_verified, dom_access_set] =
          co_await _set_nlm_public_and_get_link(page, "NotebookLM", options.clipboard_waits);
      // An empty link must not overwrite the tab address, which is the fallback result.
      if (!link.empty()) url = link;
      public_verified = dom_verified;
      access_set = dom_access_set;
      // Closes the dialog so that it does not stay open over the page once this attempt is done.
      co_await page->keyboard().press("Escape");
      co_await clock.sleep(500ms);
    } else {
      // Put into words here because no exception is raised in this branch; the text later joins
      // the final error if no notebook URL turns up.
      dom_err = "share button not found (selector rotated?)";
      core::log("[NotebookLM] " + dom_err + " — trying the vision fallback", "WARN");
    }
    if (_mendrel_is_enabled())
      co_await _mendrel_shadow_observe(page, "notebooklm.open_share_dialog", dialog_seen);
  } catch (...) {
    // Asked for first, since this call lets a cancellation out before the failure is turned into a
    // reason for the fallback.
    const std::string text = browser::ordinary_failure_text();
    dom_err = current_type_name() + ": " + text;
    core::log("[NotebookLM] DOM share attempt failed (" + dom_err + ") — trying the vision fallback",
              "WARN");
  }

  // Both halves are needed because the tab address alone often passes as a notebook URL: with such
  // a URL but access_set false, the mission still runs. A missing read-back is not enough to start
  // it, and without a client it is skipped.
  if (cua_client && !(is_notebooklm_url(url) && access_set)) {
    try {
      // The mission clicks Copy link: it runs without the clipboard lock, and its guard takes
      // the lock around each input and keeps what it copied (a mission that never had the lock
      // within its wait ends at the input it would have done, and copies nothing).
      auto guard = std::make_shared<browser::CopyGuard>("[NotebookLM] The share mission", options.clipboard_waits);
      // The client is copied out of the pointer into the step, so the mission does not hold on to
      // the caller's object.
      browser::HotspotStep step = _nlm_share_hotspot(*cua_client, browser, verbose, guard);
      Record result = Record::object();
      try {
        result = co_await browser::_shadow_observed_cua(page, std::move(step));
      } catch (const core::TimeoutError&) {
        // Its cap ended the mission: what it copied before is still looked at below.
        core::log("[NotebookLM] vision share fallback ran out of time", "WARN");
      }
      if (!result.is_object()) result = Record::object();
      // What the mission copied, read by its guard while the lock was this mission's.
      const std::string accepted = guard->latest(accept_notebook);
      // The copied link goes before any URL in the mission's answer, as it is the page's own text
      // and not the model's reading of it. If neither gives a notebook URL, the earlier one stays.
      if (!accepted.empty()) {
        url = accepted;
        core::log("[NotebookLM] share link read from the clipboard: " + url);
      } else if (std::string found = _first_notebook_url_in(text_of(result, "text")); !found.empty()) {
        url = found;
        core::log("[NotebookLM] share link read from the vision answer: " + url);
      }
    } catch (...) {
      const std::string text = browser::ordinary_failure_text();
      core::log("[NotebookLM] vision share fallback failed: " + current_type_name() + ": " + text,
                "WARN");
    }
  }

  // The tab is asked again because its address may have changed since the start of the call.
  if (!is_notebooklm_url(url)) url = browser->current_url();
  LinkResult r;
  r.label = "NotebookLM Notebook";
  r.platform = "notebooklm";
  // Rests on the dialog check of the DOM attempt alone: a link from the mission does not raise it.
  // extract_with_retry sets the field itself once the URL passes its validation.
  r.verified = is_notebooklm_url(url) && public_verified;
  // An error is set only when there is no notebook URL, because any error text makes success()
  // false. A failed DOM attempt followed by a usable URL therefore leaves no trace in the record.
  if (!is_notebooklm_url(url)) r.error = _nlm_link_error(url, dom_err);
  // Moved last, as the two lines above still read the URL.
  r.url = std::move(url);
  co_return r;
}

}  // namespace zv::phases
