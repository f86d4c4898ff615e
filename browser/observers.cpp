/*
 * Follows a reply as it is written: a script in the page watches the message container and reports
 * its text to an exposed function, whose callback stores length, preview and time in
 * `core::_agent_streams` under the page's serial. The host document and the sandbox frame write to
 * the same record. Host reports overwrite it, frame reports only when longer. The function must be
 * exposed before its script can deliver a report, and `get_observer_state` reads the result.
 */
#include "browser/observers.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include "browser/page_script.hpp"
#include "browser/text_guards.hpp"
#include "core/console.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::browser {

const std::map<std::string, std::vector<std::string>> _OBSERVER_SELECTORS = {
    {"chatgpt",
     {R"([data-message-author-role="assistant"]:last-of-type)",
      "main [data-message-id]:last-of-type", "article.text-token-text-primary:last-of-type"}},
    {"gemini",
     {"message-content:last-of-type", ".model-response-text:last-of-type",
      ".response-container:last-of-type"}},
    {"claude",
     {R"([data-testid="assistant-message"]:last-of-type)", ".font-claude-message:last-of-type",
      "[data-is-streaming]:last-of-type"}},
};

namespace {

// Goes from specific to general, with "body" as the last resort when a frame has none of the
// others.
const std::vector<std::string> kFrameSelectors = {"main", "article", "[class*=\"report\"]", "body"};

// The observer script, for the host document or the sandbox frame's. The container is the
// last match of the first selector that matches anything: with each message in a wrapper of
// its own, `:last-of-type` holds for every message, and the latest one is the last.
std::string observer_script(const char* observer, const char* active, const char* report) {
  // The three names are spliced in as window properties, so a repeated injection finds and
  // disconnects the previous observer. Every mutation restarts a 500 ms timer, so a report follows
  // a pause in the changes, not each change. Text of unchanged length is not reported. `len` is
  // the full length while `text` holds the last 500 characters: a 1200-character reply sends len
  // 1200 and its tail.
  return std::string(R"JS((selectors) => {
  try { if (window.)JS") + observer + R"JS() window.)JS" + observer + R"JS(.disconnect(); } catch (e) {}
  let container = null;
  for (const sel of selectors) {
    let all = [];
    try { all = document.querySelectorAll(sel); } catch (e) { continue; }
    if (all.length) { container = all[all.length - 1]; break; }
  }
  if (!container) { window.)JS" + active + R"JS( = false; return false; }
  let last = 0, timer = null;
  const obs = new MutationObserver(() => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      const text = (container && container.innerText) || '';
      if (text.length === last) return;
      last = text.length;
      try { window.)JS" + report + R"JS(({ text: text.slice(-500), len: text.length, ts: Date.now() }); } catch (e) {}
    }, 500);
  });
  obs.observe(container, { childList: true, characterData: true, subtree: true });
  window.)JS" + observer + R"JS( = obs;
  window.)JS" + active + R"JS( = true;
  return true;
})JS";
}

// "onStream" has to match the name `inject_agent_observer` exposes; the script swallows the error
// of a missing function, so a mismatch would show up only as absent reports.
const std::string& host_script() {
  static const std::string s = observer_script("__agentObserver", "__agentObserverActive", "onStream");
  return s;
}

const std::string& frame_script() {
  static const std::string s =
      observer_script("__agentObserverIframe", "__agentObserverIframeActive", "onStreamIframe");
  return s;
}

// A `last_update` of 0.0 marks a record that has received no report yet.
Record new_record() {
  return Record{{"observer_text_len", 0}, {"observer_preview", ""}, {"last_update", 0.0}};
}

// Creates an empty entry when there is none, so a report still lands if the page's record has been
// removed meanwhile.
Record& record_for(std::int64_t page_id) {
  auto it = core::_agent_streams.find(page_id);
  if (it == core::_agent_streams.end()) it = core::_agent_streams.emplace(page_id, Record::object()).first;
  return it->second;
}

// An existing record is left alone, so injecting again keeps the length and preview already
// collected.
void ensure_record(std::int64_t page_id) {
  if (!core::_agent_streams.count(page_id)) core::_agent_streams[page_id] = new_record();
}

// Wall-clock seconds since the epoch, which can jump when the system time is changed.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Report {
  long long len = 0;
  std::string preview;
};

// What a payload reports, or nothing when it is not a report: any frame of the page can call
// the exposed function with anything.
std::optional<Report> read_report(const Record& payload) {
  // A missing or null field keeps its default, but a field of the wrong type rejects the whole
  // report, so a record is never half updated from a bad payload.
  if (!payload.is_object()) return std::nullopt;
  Report r;
  if (auto it = payload.find("len"); it != payload.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // The range test must precede the cast, because converting a non-finite or too large double to
    // an integer is undefined behaviour. A fraction is cut off: 12.7 becomes 12.
    if (!std::isfinite(v) || v < 0 || v > 2147483647.0) return std::nullopt;
    r.len = static_cast<long long>(v);
  }
  if (auto it = payload.find("text"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    // Tokens are removed before the cut so they don't use up the 500 characters. `len` stays as
    // the page counted it and may include them.
    r.preview = core::cut_chars(_strip_chatgpt_citation_tokens(it->get<std::string>()), 500);
  }
  return r;
}

// Zero for a missing or non-integer field, which lets any frame report with a positive length
// through.
long long stored_len(const Record& rec) {
  auto it = rec.find("observer_text_len");
  return it != rec.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Exposes `name` with `cb`; a second registration on the page is refused, and the first one,
// bound to the same page, stays.
asio::awaitable<void> expose(cdp::PagePtr page, std::string name,
                             std::function<void(const Record&)> cb) {
  // The handler stays registered after this coroutine ends, so it holds its own copy of `cb`.
  auto fn = [cb](Record args) -> asio::awaitable<Record> {
    // The call's arguments arrive as an array, and the report is the first; a call without
    // arguments is ignored.
    if (args.is_array() && !args.empty()) cb(args[0]);
    co_return Record();
  };
  try {
    co_await page->expose_function(std::move(name), fn);
  } catch (...) {
    ordinary_failure_text();
  }
}

bool is_true(const Record& r) { return r.is_boolean() && r.get<bool>(); }

}  // namespace

// Captures the serial, not the page, so the callback does not keep the page alive. The latest
// report wins even if shorter: 900 followed by 300 leaves 300. Exceptions stop here, so a bad
// payload cannot break the page's call.
std::function<void(const Record&)> _make_stream_callback(std::int64_t page_id) {
  return [page_id](const Record& payload) {
    try {
      auto report = read_report(payload);
      if (!report) return;
      Record& rec = record_for(page_id);
      rec["observer_text_len"] = report->len;
      rec["observer_preview"] = report->preview;
      rec["last_update"] = now_seconds();
    } catch (...) {
    }
  };
}

// Accepts growth only, because the host document writes to the same record. With 1200 stored, a
// frame report of 800 or 1200 is dropped and leaves `last_update` untouched, while 1500 replaces
// all three fields.
std::function<void(const Record&)> _make_iframe_stream_callback(std::int64_t page_id) {
  return [page_id](const Record& payload) {
    try {
      auto report = read_report(payload);
      if (!report) return;
      Record& rec = record_for(page_id);
      if (report->len <= stored_len(rec)) return;
      rec["observer_text_len"] = report->len;
      rec["observer_preview"] = report->preview;
      rec["last_update"] = now_seconds();
    } catch (...) {
    }
  };
}

// The record and the function are set up before the script, which may call the function once it
// runs. An unknown key still gets both, but the answer is false, as it is when no container
// matches or the script fails.
asio::awaitable<bool> inject_agent_observer(cdp::PagePtr page, std::string agent_key) {
  if (!page) co_return false;
  const std::int64_t id = page->serial();
  ensure_record(id);
  co_await expose(page, "onStream", _make_stream_callback(id));
  auto it = _OBSERVER_SELECTORS.find(agent_key);
  if (it == _OBSERVER_SELECTORS.end()) co_return false;
  Record selectors = it->second;
  try {
    co_return is_true(co_await eval_script_in_page_world(page, host_script(), selectors));
  } catch (...) {
    core::log("[observer-" + agent_key + "] inject failed: " + ordinary_failure_text(), "WARN");
  }
  co_return false;
}

// Call this before `attach_frame_observer`; otherwise the frame's script runs but its reports are
// lost without an error.
asio::awaitable<void> expose_frame_reports(cdp::PagePtr page) {
  if (!page) co_return;
  const std::int64_t id = page->serial();
  ensure_record(id);
  co_await expose(page, "onStreamIframe", _make_iframe_stream_callback(id));
}

// Unlike `inject_agent_observer`, this catches nothing, so a failing script reaches the caller as
// an exception. False means no container was found.
asio::awaitable<bool> attach_frame_observer(cdp::FramePtr frame) {
  Record selectors = kFrameSelectors;
  co_return is_true(co_await eval_script_in_page_world(frame, frame_script(), selectors));
}

// Returns a copy, so later reports do not change it. An empty object stands for no page, no record
// or a failed read; a page set up but still silent gives the zeroed record instead.
Record get_observer_state(const cdp::PagePtr& page) {
  if (!page) return Record::object();
  try {
    auto it = core::_agent_streams.find(page->serial());
    if (it != core::_agent_streams.end() && it->second.is_object() && !it->second.empty())
      return it->second;
  } catch (...) {
  }
  return Record::object();
}

}  // namespace zv::browser
