/*
 * Drives the notebook page through scripts run inside it and through its file inputs, so that
 * files are added and the title set without computer use. An upload reaches a notebook address,
 * hands over the files, then repeats the census until the rows show. Files go to a file input when
 * one can be found, otherwise through the browser's armed chooser queue, the one piece of state
 * shared with the browser object. Failures become neutral results inside each coroutine, so a
 * caller can't tell a broken page from an absent control except by the log.
 */
#include "phases/notebooklm/page_controls.hpp"

#include <algorithm>
#include <chrono>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "phases/notebooklm/census.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// Broad patterns stand last, because an earlier pattern is tried on every control before the next
// one. No pattern may match empty text: an unlabelled control would then be clicked and reported
// as "", which callers read as no click. The backslash is doubled for the C++ string, and the page
// receives \b.
const NlmPatterns _NLM_CREATE_PATTERNS = {"create new notebook", "new notebook", "create new",
                                          "^create\\b"};
const NlmPatterns _NLM_ADD_SOURCE_PATTERNS = {"^add source", "\\badd sources?\\b",
                                              "upload sources?"};
// The list also decides between scopes: a control labelled "Upload file" anywhere in the document
// wins over "Browse" inside an open dialog, since the first pattern is tried in both scopes before
// the fourth.
const NlmPatterns _NLM_CHOOSER_PATTERNS = {"upload file", "choose file", "select file",
                                           "\\bbrowse\\b", "\\bupload\\b"};

// Icon names are part of textContent, so two replacements remove them before matching. "add Add
// source" loses its repeated first word and becomes "Add source", which "^add source" can match;
// "upload_file Choose file" loses the underscored word and becomes "Choose file". The aria-label
// is tested as it stands and is the label returned whenever it is not empty, even if the text was
// what matched.
const std::string _NLM_CLICK_JS = R"JS((patterns) => {
  const big = (el) => { const r = el.getBoundingClientRect(); return r.width > 200 && r.height > 100; };
  const scopes = [];
  for (const d of document.querySelectorAll('[role="dialog"], mat-dialog-container, [class*="dialog"]'))
    if (big(d)) scopes.push(d);
  scopes.push(document);
  const norm = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  const candidates = (scope) => {
    const out = [];
    for (const el of scope.querySelectorAll('button, [role="button"], [class*="create-new"], create-new-button')) {
      const r = el.getBoundingClientRect();
      if (r.width < 8 || r.height < 8) continue;
      const text = norm(el.textContent).replace(/^([\w]+)\s+(?=\1\b)/i, '').replace(/^[a-z]+(?:_[a-z]+)+\s+/, '');
      out.push({el, aria: norm(el.getAttribute('aria-label')), text});
    }
    return out;
  };
  const lists = scopes.map(candidates);
  for (const p of patterns) {
    const re = new RegExp(p, 'i');
    for (const list of lists) {
      for (const c of list) {
        if (re.test(c.aria) || re.test(c.text)) {
          c.el.click();
          return (c.aria || c.text).slice(0, 80);
        }
      }
    }
  }
  return '';
})JS";

namespace {

// The button is the first match in document order, not in selector order, so a Cancel placed
// before a Close is the one clicked. A match may be an icon inside a button, hence the climb to
// the enclosing button. Dialogs without such a button are not counted, so 0 can also mean that one
// is still open.
const char* kCloseDialogsJs = R"JS(() => {
  let n = 0;
  for (const d of document.querySelectorAll('[role="dialog"], mat-dialog-container')) {
    const r = d.getBoundingClientRect();
    if (r.width < 200 || r.height < 100) continue;
    const x = d.querySelector('button[aria-label*="lose" i], button[aria-label*="ancel" i], [class*="close"] button, button [class*="close"]');
    if (!x) continue;
    (x.closest('button') || x).click();
    n++;
  }
  return n;
})JS";

// Only elements near the top (above 120 px) and wider than 60 px count as the title, which keeps
// similar fields lower down untouched. If no input is there yet, a click on the heading must
// produce one at once, as the script does not wait. The setter comes from the prototype to bypass
// one that a page framework may have put on the element itself; the bubbling events then tell its
// listeners. A true result proves only that the field holds the text, not that the page kept it.
const char* kTitleSetJs = R"JS((title) => {
  const INPUTS = 'input[aria-label*="title" i], input[class*="title" i], [class*="notebook-title" i] input, [class*="project-title" i] input';
  const fits = (el) => { const r = el.getBoundingClientRect(); return r.width > 60 && r.top < 120; };
  const find = () => Array.from(document.querySelectorAll(INPUTS)).find(fits) || null;
  let input = find();
  if (!input) {
    const head = Array.from(document.querySelectorAll('[class*="notebook-title" i], [class*="project-title" i], h1, header [class*="title" i]')).find(fits);
    if (head) { head.click(); input = find(); }
  }
  if (!input) return false;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setter.call(input, title);
  input.dispatchEvent(new Event('input', {bubbles: true}));
  input.dispatchEvent(new Event('change', {bubbles: true}));
  input.blur();
  return input.value === title;
})JS";

// Accepts the title from an input's value or from a heading's text, since the field may have
// turned back into plain text after the blur. The comparison is exact, but heading text is
// trimmed, so a title with outer spaces can match only through an input.
const char* kTitleReadJs = R"JS((title) => {
  const SEL = 'input[aria-label*="title" i], input[class*="title" i], [class*="notebook-title" i] input, [class*="project-title" i] input, [class*="notebook-title" i], [class*="project-title" i], h1';
  for (const el of document.querySelectorAll(SEL)) {
    const r = el.getBoundingClientRect();
    if (r.top > 120 || r.width < 60) continue;
    const v = (typeof el.value === 'string' && el.value) ? el.value : String(el.innerText || '').trim();
    if (v === title) return true;
  }
  return false;
})JS";

// Any answer that is not a string becomes "", which the click code treats as nothing clicked.
std::string text_of(const Record& r) { return r.is_string() ? r.get<std::string>() : std::string(); }

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The page's address; empty when it cannot be read.
std::string url_of(const cdp::PagePtr& page) {
  // A catch-all also stops cancellation, so handlers call ordinary_failure_text even where its
  // text is discarded: that call is where cancellation gets out again. Keep it in any new handler.
  try {
    return page->url();
  } catch (...) {
    (void)browser::ordinary_failure_text();
    return {};
  }
}

// Null stands both for no input on the page and for a failed query; callers go on to their next
// route in either case.
asio::awaitable<cdp::ElementHandlePtr> file_input(cdp::PagePtr page) {
  cdp::ElementHandlePtr input;
  try {
    input = co_await page->query_selector("input[type=\"file\"]");
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return input;
}

// Tells something only between arming a file and clearing the queue: there, an empty queue is
// taken to mean that the chooser received the file.
bool queue_empty(const browser::BrowserPtr& b) { return !b || b->_upload_queue.empty(); }

}  // namespace

// Names are not escaped, so a quote inside one appears as it is. An empty list gives [].
std::string _nlm_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

asio::awaitable<std::string> _nlm_click_first(cdp::PagePtr page, NlmPatterns patterns) {
  std::string hit;
  try {
    // The script has a single parameter, so the patterns travel together as one array.
    Record list = Record::array();
    for (auto& p : patterns) list.push_back(p);
    hit = text_of(co_await browser::eval_script(page, _NLM_CLICK_JS, list));
  } catch (...) {
    (void)browser::ordinary_failure_text();
    hit.clear();
  }
  co_return hit;
}

asio::awaitable<void> _nlm_close_dialogs(cdp::PagePtr page, std::string label) {
  try {
    Record n = co_await browser::eval_script(page, kCloseDialogsJs);
    const long count = n.is_number() ? n.get<long>() : 0;
    if (count > 0) {
      core::log("[" + label + "] closed " + std::to_string(count) + " leftover dialog(s) via DOM");
      co_await core::sleep_for(1s);
    } else {
      // Reached also when no dialog is open or the script's answer is not a number.
      co_await page->keyboard().press("Escape");
      co_await core::sleep_for(500ms);
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

asio::awaitable<bool> _nlm_dom_add_files(browser::BrowserPtr browser, cdp::PagePtr page,
                                         std::vector<std::filesystem::path> paths, std::string label) {
  std::vector<std::string> texts;
  for (auto& p : paths) texts.push_back(p.string());
  const std::string tag = "[" + label + "] ";
  bool result = false;
  try {
    cdp::ElementHandlePtr input;
    // The first pass waits and looks again even if nothing was clicked, which gives a slow page 2
    // s to draw its input. From the second pass on, a missing control ends the search and leaves
    // the chooser route.
    for (int attempt = 0; attempt < 3; ++attempt) {
      input = co_await file_input(page);
      if (input) break;
      std::string clicked = co_await _nlm_click_first(page, _NLM_ADD_SOURCE_PATTERNS);
      if (attempt > 0 && clicked.empty()) break;
      co_await core::sleep_for(2s);
    }
    if (input) {
      // The retry is driven by a flag because C++ does not allow co_await inside a catch handler.
      bool one_by_one = false;
      try {
        co_await input->set_input_files(texts);
      } catch (...) {
        (void)browser::ordinary_failure_text();
        one_by_one = true;
      }
      if (one_by_one) {
        for (auto& t : texts) {
          // The input is looked up again for each file, as the page may replace it or close its
          // dialog after taking one.
          cdp::ElementHandlePtr in = co_await file_input(page);
          if (!in) {
            (void)co_await _nlm_click_first(page, _NLM_ADD_SOURCE_PATTERNS);
            co_await core::sleep_for(2s);
            in = co_await file_input(page);
          }
          if (!in) co_return false;
          std::vector<std::string> one = {t};
          co_await in->set_input_files(one);
          co_await core::sleep_for(2s);
        }
      }
      std::vector<std::string> names;
      for (auto& t : texts) names.push_back(file_name(t));
      core::log(tag + "DOM upload: set " + std::to_string(texts.size()) +
                " file(s) on hidden input[type=file] — " + _nlm_quoted_list(names));
      co_await core::sleep_for(2s);
      co_return true;
    }
    // One file taken is enough for true: if the first of three is taken and the second finds no
    // control, the loop stops and the result is still true. The census then shows which files are
    // missing.
    bool fired = false;
    for (auto& t : texts) {
      browser->set_upload_file(t);
      std::string clicked = co_await _nlm_click_first(page, _NLM_CHOOSER_PATTERNS);
      if (clicked.empty()) {
        browser->clear_upload_file();
        core::log(tag + "DOM upload: no Upload control found for " + file_name(t) +
                      " — leaving it to the CUA fallback",
                  "WARN");
        break;
      }
      bool taken = false;
      // Allows up to 10 s for the queue to empty before the file counts as not taken. The next
      // file is armed only after this one is settled and the queue cleared.
      for (int poll = 0; poll < 10 && !taken; ++poll) {
        co_await core::sleep_for(1s);
        taken = queue_empty(browser);
      }
      if (taken)
        fired = true;
      else
        core::log(tag + "DOM upload: chooser never opened for " + file_name(t), "WARN");
      browser->clear_upload_file();
    }
    result = fired;
  } catch (...) {
    core::log(tag + "DOM upload attempt failed: " + browser::ordinary_failure_text(), "WARN");
    try {
      if (browser) browser->clear_upload_file();
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    result = false;
  }
  co_return result;
}

asio::awaitable<std::set<std::string>> _nlm_dom_upload_sources(browser::BrowserPtr browser,
                                                                cdp::PagePtr page,
                                                                std::vector<std::filesystem::path> md_files,
                                                                std::string label) {
  std::vector<std::string> expected;
  for (auto& f : md_files) expected.push_back(f.filename().string());
  const std::string tag = "[" + label + "] ";
  std::set<std::string> confirmed;
  try {
    if (url_of(page).find("/notebook/") == std::string::npos) {
      std::string clicked = co_await _nlm_click_first(page, _NLM_CREATE_PATTERNS);
      if (clicked.empty()) {
        core::log(tag + "DOM-first: create-notebook control not found — falling back to CUA", "WARN");
        co_return std::set<std::string>{};
      }
      core::log(tag + "DOM-first: clicked create ('" + clicked + "')");
      for (int i = 0; i < 15; ++i) {
        co_await core::sleep_for(1s);
        if (url_of(page).find("/notebook/") != std::string::npos) break;
      }
      std::string now;
      // The address is read directly here, not through url_of, so that an unreadable page leaves
      // quietly and is not logged as a notebook that was never created.
      try {
        now = page->url();
      } catch (...) {
        (void)browser::ordinary_failure_text();
        co_return std::set<std::string>{};
      }
      if (now.find("/notebook/") == std::string::npos) {
        core::log(tag + "DOM-first: create never reached a /notebook/ URL — falling back to CUA", "WARN");
        co_return std::set<std::string>{};
      }
    }
    if (!co_await _nlm_dom_add_files(browser, page, md_files, label)) co_return std::set<std::string>{};
    for (int pass = 0; pass < 30; ++pass) {
      co_await core::sleep_for(3s);
      NlmCensus c = co_await _nlm_visible_source_names(page, expected);
      // Each census replaces the previous one, so a row that disappears is no longer confirmed.
      confirmed = std::move(c.present);
      // A set is measured against a list, so an early end relies on distinct file names. Two paths
      // that both end in notes.md give at most one confirmed name for two expected, and all 30
      // passes run.
      if (confirmed.size() == expected.size()) break;
    }
    std::vector<std::string> sorted(confirmed.begin(), confirmed.end());
    core::log(tag + "DOM-first upload census: " + _nlm_quoted_list(sorted) + " of " +
              _nlm_quoted_list(expected) + " visible");
    co_await _nlm_close_dialogs(page, label);
  } catch (...) {
    core::log(tag + "DOM-first upload failed (" + browser::ordinary_failure_text() +
                  ") — falling back to CUA",
              "WARN");
    // Names seen before the failure are dropped too, so the caller treats every file as
    // unconfirmed.
    confirmed.clear();
  }
  co_return confirmed;
}

asio::awaitable<bool> _nlm_dom_rename(cdp::PagePtr page, std::string title, std::string label) {
  const std::string tag = "[" + label + "] ";
  bool ok = false;
  try {
    Record set = co_await browser::eval_script(page, kTitleSetJs, Record(title));
    if (!(set.is_boolean() && set.get<bool>())) co_return false;
    // The pause gives the page time to restore the old title if it rejects the change; an
    // immediate read would only see the text just set.
    co_await core::sleep_for(1500ms);
    Record back = co_await browser::eval_script(page, kTitleReadJs, Record(title));
    ok = back.is_boolean() && back.get<bool>();
    if (ok)
      core::log(tag + "DOM rename OK (read-back verified): '" + title + "'");
    else
      core::log(tag + "DOM rename did not commit (read-back mismatch) — CUA fallback will handle it", "WARN");
  } catch (...) {
    core::log(tag + "DOM rename failed: " + browser::ordinary_failure_text(), "DEBUG");
    ok = false;
  }
  co_return ok;
}

}  // namespace zv::phases
