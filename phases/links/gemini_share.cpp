// Gemini's share link. One pass over the share dialog in four stages (open it, pick the public
// link, set visibility to anyone with the link, read the link), each one attempt through a
// fixed chain of fallbacks; then, without an address holding "share", one mission. When the
// link turns public Gemini opens preview tabs of the conversation by itself, on hosts the
// popup guard lets stay open, so a narrower guard closes them as they settle and a sweep at
// the end closes every tab the call saw opened.
#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "browser/copy_gate.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/links/share_kit.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

std::chrono::steady_clock::duration _GEMINI_SHARE_CUA_CAP = 90s;

namespace {

constexpr int kSettleReads = 8;
constexpr auto kSettleGap = 500ms;

constexpr std::string_view kDialogButtons[] = {"Share & Export", "Share and export",
                                               "Export & save", "Export and save"};

constexpr const char* kCloseDialog = R"JS(() => {
  const b = document.querySelector('[role="dialog"] button[aria-label*="Close"], '
    + '[role="dialog"] button[aria-label*="close"], button[aria-label*="Close panel"], '
    + 'mat-dialog-container button[aria-label*="Close"]');
  if (b) b.click();
})JS";

// The visible elements of `sel`, and an element's text (inner text, else its text content).
constexpr const char* kKit = R"JS(
  const visible = (sel) => Array.from(document.querySelectorAll(sel)).filter((e) => e.offsetParent !== null);
  const text = (e) => String(e.innerText || e.textContent || '');
)JS";

std::string script(const char* body) { return std::string("() => {") + kKit + body + "\n}"; }

const std::string kShareButtonText = script(R"JS(
  const want = ['share & export', 'share and export', 'export & save', 'export and save', 'share'];
  for (const b of visible('button')) {
    if (want.includes(String(b.textContent || '').trim().toLowerCase())) { b.click(); return true; }
  }
  return false;)JS");

const std::string kPublicLink = script(R"JS(
  for (const e of visible('[role="menuitem"], [role="option"], button, li, a')) {
    const t = String(e.textContent || '').trim().toLowerCase();
    if (t === 'create public link' || t === 'public link' || t.includes('create public link')
        || t.includes('create a public link')) { e.click(); return; }
  })JS");

const std::string kVisibility = script(R"JS(
  for (const e of document.querySelectorAll('button, [role="button"], [role="combobox"], [aria-haspopup]')) {
    const t = text(e).toLowerCase();
    if (t.includes('restricted') || t.includes('only people')) { e.click(); return 'opened_dropdown'; }
  }
  for (const e of document.querySelectorAll('input[type="checkbox"], [role="switch"], [aria-checked]')) {
    const holder = e.closest('label') || e.parentElement;
    const l = holder ? String(holder.innerText || '').toLowerCase() : '';
    if (!(l.includes('share') || l.includes('public') || l.includes('anyone'))) continue;
    const a = e.getAttribute('aria-checked');
    const on = a !== null ? a !== 'false' : !!e.checked;
    if (on) return 'already_on';
    e.click();
    return 'toggled_on';
  }
  return '';)JS");

const std::string kAnyoneOption = script(R"JS(
  for (const e of document.querySelectorAll('[role="option"], [role="menuitem"], [role="menuitemradio"], li')) {
    if (text(e).toLowerCase().includes('anyone')) { e.click(); return 'selected'; }
  }
  return '';)JS");

const std::string kCopyLink = script(R"JS(
  const box = document.querySelector('[role="dialog"], mat-dialog-container, [role="menu"], [class*="cdk-overlay-pane"]');
  if (!box) return '';
  const social = (b) => String(b.className || '').toLowerCase().includes('social')
    || /twitter|facebook|email|reddit|linkedin|whatsapp/i.test(b.getAttribute('aria-label') || '');
  const aria = Array.from(box.querySelectorAll('button')).find((b) => {
    const a = b.getAttribute('aria-label') || '';
    return a === 'Copy link' || a.toLowerCase().includes('copy link');
  });
  if (aria && !social(aria)) { aria.click(); return 'aria'; }
  const t = Array.from(box.querySelectorAll('button')).find(
    (b) => !social(b) && String(b.textContent || '').trim().toLowerCase() === 'copy link');
  if (t) { t.click(); return 'text'; }
  return '';)JS");

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string short_link() { return std::string(core::_GOOGLE_SHORT_LINK_HOST); }

// The working values of one call, kept by the caller's frame so that the failure result and
// the clean-up see them as they stood.
struct GeminiShare {
  browser::BrowserPtr browser;
  const core::llm::AnthropicClient* cua_client = nullptr;
  cdp::PagePtr page;
  std::string tag;
  bool verbose = false;
  std::string url;
  std::string last_stage = "init";
  bool cua_attempted = false;
  // The lock stayed busy through one whole wait: not waited for again in this call.
  bool lock_busy = false;
  core::ClipboardWaitsPtr waits;  // the calling step's
};

asio::awaitable<void> ignore_failures(cdp::PagePtr page, std::string js, std::chrono::milliseconds wait) {
  try {
    (void)co_await browser::eval_script(page, std::move(js));
    co_await core::wait_clock().sleep(wait);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

asio::awaitable<bool> open_dialog(cdp::PagePtr page) {
  std::vector<std::string> chain;
  for (auto t : kDialogButtons) chain.push_back("button[aria-label=\"" + std::string(t) + "\"]");
  for (auto t : kDialogButtons) chain.push_back("button[aria-label*=\"" + std::string(t) + "\"]");
  chain.push_back("button[aria-label=\"Share\"]");
  chain.push_back("button[aria-label*=\"Share\"]");
  for (const auto& sel : chain) {
    try {
      auto el = co_await page->query_selector(sel);
      if (!el) continue;
      co_await el->click();
      co_return true;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  try {
    const Record clicked = co_await browser::eval_script(page, kShareButtonText);
    co_return clicked.is_boolean() && clicked.get<bool>();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return false;
}

asio::awaitable<Record> share_mission(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                      bool verbose, browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 12;
  opts.verbose = verbose;
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop_within(_GEMINI_SHARE_CUA_CAP, client, browser,
                                                std::string(outside::prompts::PROMPT_SHARE_GEMINI),
                                                _gemini_share_mission(), opts);
}

// Steps 5 to 12: raises what ends the pass; `st` holds the values as they stood.
asio::awaitable<void> share_pass(GeminiShare& st) {
  auto& clock = core::wait_clock();
  cdp::PagePtr page = st.page;
  co_await ignore_failures(page, kCloseDialog, 500ms);

  st.last_stage = "open_dialog";
  const bool share_opened = co_await open_dialog(page);
  if (share_opened) {
    co_await clock.sleep(2s);

    st.last_stage = "public_toggle";
    co_await ignore_failures(page, kPublicLink, 1500ms);
    try {
      const Record vis = co_await browser::eval_script(page, kVisibility);
      if (vis == "opened_dropdown") {
        co_await clock.sleep(1s);
        (void)co_await browser::eval_script(page, kAnyoneOption);
        co_await clock.sleep(1s);
        core::log(st.tag + "Set sharing to 'Anyone with the link'");
      }
    } catch (...) {
      core::log(st.tag + "Visibility selection attempt: " + browser::ordinary_failure_text(), "WARN");
    }

    st.last_stage = "link_lookup";
    auto field = co_await page->query_selector("input[value*=\"" + short_link() + "/gemini\"]");
    if (!field)
      field = co_await page->query_selector("input[value*=\"" + std::string(browser::hosts::gemini) +
                                            "/share\"]");
    if (field) {
      auto v = co_await field->get_attribute("value");
      if (v && !v->empty()) st.url = *v;
    } else {
      // The copy writes the desktop clipboard: only under the held lock.
      core::ClipboardLock lock = co_await share_kit::lock_clipboard(st.tag, st.waits);
      st.lock_busy = !lock.held();
      (void)co_await browser::copying(lock, st.tag + "Copy link click", [&]() -> asio::awaitable<void> {
        browser::RoadCopy road(page, st.waits);
        co_await road.arm(lock);
        co_await ignore_failures(page, kCopyLink, 500ms);
        const std::string accepted =
            (co_await core::_read_clipboard_after_copy(lock, _gemini_copy_accept, road.poll(), road.armed()))
                .first;
        if (!accepted.empty()) {
          const bool taken = co_await road.take(lock, accepted);
          if (taken) st.url = accepted;
        }
      });
    }
    co_await page->keyboard().press("Escape");
    co_await clock.sleep(500ms);
  }

  if (contains(core::to_lower_ascii(st.url), "share")) co_return;

  st.last_stage = "cua_fallback";
  if (st.lock_busy) {
    // The lock stayed busy through one whole wait already: the mission, told to copy, is not
    // run to wait for it again.
    browser::log_not_done(st.tag + "The share mission");
    co_return;
  }
  // The mission is told to copy the link: it runs without the lock, and its guard takes the
  // lock around each input, emptying the clipboards, and keeps what the input copied.
  st.cua_attempted = true;
  if (!st.cua_client) throw std::runtime_error("no computer-use client for the share mission");
  const core::llm::AnthropicClient client = *st.cua_client;
  auto guard = std::make_shared<browser::CopyGuard>(st.tag + "The share mission", st.waits);
  bool timed_out = false;
  Record result = Record::object();
  try {
    result = co_await share_mission(client, st.browser, st.verbose, guard);
  } catch (const core::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    core::log(st.tag + "CUA fallback exceeded 90s — using best-effort URL", "WARN");
  } else {
    std::string text;
    if (result.is_object() && result.contains("text") && result["text"].is_string())
      text = result["text"].get<std::string>();
    if (std::string found = _gemini_share_url_in(text); !found.empty()) {
      st.url = found;
      co_return;
    }
  }
  // What the mission copied, read by its guard while the lock was this mission's.
  if (std::string accepted = guard->latest(_gemini_mission_accept); !accepted.empty()) st.url = accepted;
}

bool verified_gemini(const std::string& url) {
  const std::string lower = core::to_lower_ascii(url);
  return contains(lower, std::string(browser::hosts::gemini) + "/share") ||
         contains(lower, short_link() + "/gemini");
}

// Step 13: the guard off, then every tab opened during the call but `page` closed.
asio::awaitable<void> clean_up(GeminiShare& st, cdp::BrowserContextPtr context,
                               std::optional<cdp::ListenerId> listener,
                               std::optional<std::vector<cdp::PagePtr>> snapshot) {
  if (listener) {
    try {
      context->remove_listener(*listener);
    } catch (...) {
      core::log(st.tag + "Failed to deregister share-preview listener (may accumulate on BrowserContext): " +
                    browser::ordinary_failure_text(),
                "WARN");
    }
  }
  // Without a snapshot every open tab could have been there before the call: none is closed.
  if (!snapshot || !context) co_return;
  try {
    std::vector<cdp::PagePtr> extra;
    for (const auto& p : context->pages())
      if (p != st.page && std::find(snapshot->begin(), snapshot->end(), p) == snapshot->end())
        extra.push_back(p);
    for (const auto& p : extra) {
      try {
        co_await p->close();
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
    }
    if (!extra.empty())
      core::log(st.tag + "Closed " + std::to_string(extra.size()) +
                " extra tab(s) opened during share extract (scoped guard caught what popup-guard's "
                "allowlist permits)");
  } catch (...) {
    core::log(st.tag + "Function-scoped tab guard failed (non-fatal): " + browser::ordinary_failure_text(),
              "DEBUG");
  }
}

}  // namespace

bool _is_gemini_share_preview(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts) return false;
  const std::string host = core::to_lower_ascii(parts->host);
  const std::string& path = parts->path;
  return (host == browser::hosts::gemini && path.rfind("/share/", 0) == 0) ||
         (host == core::_GOOGLE_SHORT_LINK_HOST && path.rfind("/gemini/", 0) == 0);
}

asio::awaitable<void> _gemini_share_closer(cdp::PagePtr new_page) {
  try {
    std::string address;
    for (int i = 0; i < kSettleReads; ++i) {
      address = new_page->url();
      if (!address.empty() && address != "about:blank") break;
      co_await core::wait_clock().sleep(kSettleGap);
    }
    if (address.empty() || address == "about:blank") co_return;
    if (!_is_gemini_share_preview(address)) co_return;
    try {
      co_await new_page->close();
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

bool _gemini_copy_accept(const std::string& text) {
  return contains(text, "gemini") && contains(text, "share");
}

bool _gemini_mission_accept(const std::string& text) {
  return (contains(text, "gemini") || contains(text, core::_GOOGLE_SHORT_LINK_HOST)) &&
         contains(text, "share");
}

std::string _gemini_share_url_in(std::string_view text) {
  static const core::Regex share("https://[^\\s]*gemini[^\\s]*share[^\\s]*");
  static const core::Regex short_form = [] {
    std::string esc;
    for (char c : short_link()) esc += c == '.' ? std::string("\\.") : std::string(1, c);
    return core::Regex("https://" + esc + "/gemini/[^\\s]+");
  }();
  if (auto m = share.search(text)) return _trim_url_tail(m->str());
  if (auto m = short_form.search(text)) return _trim_url_tail(m->str());
  return {};
}

std::string _gemini_share_mission() {
  return "Click the Share button for this Gemini conversation. IMPORTANT: Change the access to "
         "'Anyone with the link' (not Restricted). Then copy the shareable link and tell me the "
         "EXACT URL (" +
         short_link() + "/gemini/... or " + std::string(browser::hosts::gemini) + "/share/...).";
}

asio::awaitable<LinkResult> extract_share_link_gemini(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      LinkExtractOptions options) {
  GeminiShare st;
  st.browser = browser;
  st.cua_client = cua_client;
  st.verbose = options.verbose;
  // One tally for the road's own Copy link and the mission after it.
  st.waits = options.clipboard_waits ? options.clipboard_waits : std::make_shared<core::ClipboardWaits>();
  const std::string label = options.label.value_or("Gemini Deep Research");
  st.tag = "[" + label + "] ";
  // Outside every guard: without a tab there is nothing to share.
  st.page = browser->page;
  st.url = browser->current_url();

  cdp::BrowserContextPtr context = browser->context;
  std::optional<std::vector<cdp::PagePtr>> snapshot;
  std::optional<cdp::ListenerId> listener;
  try {
    if (context) snapshot = context->pages();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  try {
    // A plain callback: each closer runs as a task of its own and is never waited for.
    if (context)
      listener = context->on_page([](cdp::PagePtr p) { core::Task::start(_gemini_share_closer(p)); });
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }

  std::exception_ptr failure;
  try {
    co_await share_pass(st);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool cancelled =
      core::is_cancellation(failure) ||
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;

  LinkResult r;
  r.url = st.url;
  r.label = label;
  r.platform = "gemini";
  r.cua_attempted = st.cua_attempted;
  if (!failure) {
    r.verified = verified_gemini(st.url);
  } else if (!cancelled) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      auto [type, text] = share_kit::current_failure();
      r.error = st.last_stage + ": " + type + ": " + text;
    }
  }

  // A cancelled task's next wait would end at once: the clean-up runs with the state reset.
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await clean_up(st, context, listener, snapshot);
  if (cancelled) {
    if (core::is_cancellation(failure)) std::rethrow_exception(failure);
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return r;
}

}  // namespace zv::phases
