#include "phases/extraction/claude_publish.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "browser/claude/artifact.hpp"
#include "browser/copy_gate.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

constexpr auto kControlWait = 12000ms;
constexpr int kAttempts = 3;

const char* const kPublishControls =
    "aside button[aria-label*=\"Publish\"], aside button[aria-label*=\"Share\"], "
    "[class*=\"artifact\"] button[aria-label*=\"Publish\"], "
    "[class*=\"artifact\"] button[aria-label*=\"Share\"], button[data-testid=\"publish-artifact\"]";

// The first match of the first selector that matches anything: its button (or itself) clicked.
constexpr const char* kPublishClick = R"JS(() => {
  const sels = ['aside button[aria-label*="Publish"]', 'aside button[aria-label*="Share"]',
    '[class*="artifact"] button[aria-label*="Publish"]', '[class*="artifact"] button[aria-label*="Share"]',
    'button[data-testid="publish-artifact"]', 'aside button svg[class*="globe"]',
    'aside button svg[class*="share"]'];
  for (const sel of sels) {
    const el = document.querySelector(sel);
    if (!el) continue;
    (el.closest('button') || el).click();
    return 'clicked';
  }
  return '';
})JS";

constexpr const char* kConfirmClick = R"JS(() => {
  const want = ['publish', 'create public link', 'confirm'];
  for (const b of document.querySelectorAll('button, [role="button"]')) {
    const t = String(b.innerText || b.textContent || '').toLowerCase().trim();
    if (want.includes(t)) { b.click(); return 'confirmed'; }
  }
  return '';
})JS";

// Every place the public address may show, in order: links and inputs naming the publishing
// host (document order), then the strict address shapes in the page's text. The caller keeps
// the first that is an address on that host.
constexpr const char* kReadLinks = R"JS(() => {
  const host = @@claude_publish_host@@;
  const out = [];
  for (const el of document.querySelectorAll('a[href], input')) {
    if (el.tagName === 'A') {
      const href = el.getAttribute('href') || '';
      if (href.includes(host + '/artifacts')) out.push(el.href || href);
    } else if (String(el.value || '').includes(host)) {
      out.push(String(el.value));
    }
  }
  const esc = host.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const re = new RegExp('https://' + esc + '/artifacts/[0-9a-f-]+', 'g');
  const text = (document.body && document.body.innerText) || '';
  for (const m of text.matchAll(re)) out.push(m[0]);
  return out;
})JS";

constexpr const char* kCopyLinkClick = R"JS(() => {
  for (const b of document.querySelectorAll('button')) {
    const t = String(b.innerText || b.textContent || '').toLowerCase();
    if (t.includes('copy link') || t.includes('copy url')) { b.click(); return 'copied'; }
  }
  return '';
})JS";

std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A clipboard or page value as an address: trimmed, and only on the publishing host.
std::string as_published(std::string_view value) {
  std::string v = core::strip(value);
  return browser::claude::_is_claude_published_url(v) ? v : std::string();
}

bool set_flag(const browser::BrowserPtr& browser, bool value) {
  if (!browser) return false;
  browser->_claude_publish_cua_used = value;
  return true;
}

// The press's copy as `road` reads it: what its arming found is never the copy.
asio::awaitable<std::string> read_published_clipboard(const core::ClipboardLock& held, browser::RoadCopy& road) {
  auto accept = [](const std::string& v) { return !as_published(v).empty(); };
  auto got = co_await core::_read_clipboard_after_copy(held, accept, road.poll({.tries = 4, .delay = 0.25}), road.armed());
  co_return as_published(got.first);
}

// The page-control route: the address, or empty text to go on with the mission. `lock_busy`
// says whether the clipboard lock stayed busy through a whole wait (its copy press was not
// taken then).
asio::awaitable<std::string> publish_dom(cdp::PagePtr page, bool& lock_busy, core::ClipboardWaitsPtr waits) {
  try {
    co_await page->wait_for_selector(kPublishControls, kControlWait, true);
  } catch (...) {
    (void)browser::ordinary_failure_text();
    core::log("[Claude] Publish/Share button never mounted within 12s — falling through to JS "
              "query (may still find icon-only variant)",
              "WARN");
  }
  if ((co_await page->evaluate(kPublishClick)) != "clicked") co_return std::string();
  auto& clock = core::wait_clock();
  co_await clock.sleep(2s);
  (void)co_await page->evaluate(kConfirmClick);
  co_await clock.sleep(2s);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Record found = co_await page->evaluate(browser::with_hosts(kReadLinks));
    if (found.is_array()) {
      for (const auto& v : found) {
        if (!v.is_string()) continue;
        std::string url = as_published(v.get<std::string>());
        if (url.empty()) continue;
        core::log("[Claude] Published artifact via DOM: " + url);
        co_return url;
      }
    }
    {
      // From arming to the last read the clipboard is ours alone; without the lock the copy
      // press is not taken, and the page's own address is all there is.
      core::ClipboardLock lock;
      if (!lock_busy) {
        try {
          lock = co_await core::acquire_clipboard_lock(waits);
        } catch (const core::ClipboardBusy& e) {
          lock_busy = true;
          core::log(std::string("[Claude] clipboard busy — nothing is copied, the published address is read from "
                                "the page only (") +
                        e.what() + ")",
                    "WARN");
        }
      }
      const std::optional<std::string> copied =
          co_await browser::copying(lock, "[Claude] Copy link click", [&]() -> asio::awaitable<std::string> {
            // Each try is armed anew, and excludes what every earlier try's emptying found.
            browser::RoadCopy road(page, waits);
            co_await road.arm(lock);
            if ((co_await page->evaluate(kCopyLinkClick)) != "copied") co_return std::string();
            co_await clock.sleep(500ms);
            std::string url = co_await read_published_clipboard(lock, road);
            if (url.empty()) co_return url;
            const bool taken = co_await road.take(lock, url);
            if (!taken) url.clear();
            co_return url;
          });
      if (copied && !copied->empty()) {
        core::log("[Claude] Published artifact via clipboard: " + *copied);
        co_return *copied;
      }
    }
    co_await clock.sleep(1s);
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<Record> _publish_cua(browser::BrowserPtr browser, core::llm::AnthropicClient client,
                                     bool verbose, browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 10;
  opts.verbose = verbose;
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop(
      client, browser, std::string(outside::prompts::PROMPT_PUBLISH_CLAUDE_ARTIFACT),
      "Publish the artifact that's currently open in the right panel. Click the Publish/Share "
      "button, then confirm publishing. The public page is at https://" +
          std::string(browser::hosts::claude_publish) +
          "/artifacts/ followed by the artifact's id. Tell me the EXACT URL.",
      opts);
}

std::string _claude_published_url_in_answer(std::string_view text) {
  static const core::Regex strict("https://" + regex_escape(browser::hosts::claude_publish) +
                                  "/artifacts/[0-9a-f-]+");
  static const core::Regex loose("https://(?:" + regex_escape(browser::hosts::claude_publish) +
                                 "|" + regex_escape(browser::hosts::claude) + ")/\\S+");
  if (auto m = strict.search(text)) return m->str();
  if (auto m = loose.search(text)) return core::rstrip(m->str(), ".,;:!?)]}'\"");
  return {};
}

namespace {

// The mission runs without the lock; `guard` takes it around each input that may copy and
// keeps what the input copied.
asio::awaitable<std::string> publish_mission(cdp::PagePtr page, browser::BrowserPtr browser,
                                             core::llm::AnthropicClient client, bool verbose,
                                             browser::CopyGuardPtr guard) {
  set_flag(browser, true);
  browser::HotspotStep step;
  step.hotspot_id = "publish-claude";
  step.phase = 2;
  step.platform = "claude";
  step.current_step = "publish_open_artifact";
  step.context_hint = "DOM publish attempt yielded no " + std::string(browser::hosts::claude_publish) +
                      " URL — publish the OPEN artifact via its Publish/Share control and read "
                      "the public URL";
  step.expected_outcome = "a public URL on " + std::string(browser::hosts::claude_publish) +
                          " under /artifacts/ is produced";
  step.mission_prompt = std::string(outside::prompts::PROMPT_PUBLISH_CLAUDE_ARTIFACT);
  step.act_timeout_s = 40.0;
  step.copy_guard = guard;
  step.cua_coro_factory = [browser, client, verbose, guard] { return _publish_cua(browser, client, verbose, guard); };
  // What the mission copied, read by its guard while the lock was this mission's: looked up on
  // every way the mission ends, so a copy that landed before its cap is kept.
  auto copied = [&] { return guard->latest([](const std::string& v) { return !as_published(v).empty(); }); };
  Record result;
  try {
    result = co_await browser::_shadow_observed_cua(page, std::move(step));
  } catch (const core::TimeoutError&) {
    if (std::string url = copied(); !url.empty()) {
      core::log("[Claude] The publish mission ran out of time after its copy — keeping the copied link");
      co_return url;
    }
    throw;
  }
  std::string answer;
  if (result.is_object() && result.contains("text") && result["text"].is_string())
    answer = result["text"].get<std::string>();
  std::string url = _claude_published_url_in_answer(answer);
  if (!url.empty()) co_return url;
  co_return copied();
}

}  // namespace

asio::awaitable<std::string> publish_open_claude_artifact(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    bool verbose, core::ClipboardWaitsPtr waits) {
  set_flag(browser, false);
  bool lock_busy = false;
  // One tally for every try of the Copy link and the mission after them.
  if (!waits) waits = std::make_shared<core::ClipboardWaits>();
  try {
    std::string url = co_await publish_dom(page, lock_busy, waits);
    if (!url.empty()) co_return url;
  } catch (...) {
    const std::string text = browser::ordinary_failure_text();
    core::log("[Claude] DOM publish attempt failed: " + text, "WARN");
  }

  if (!cua_client || !browser) co_return std::string();
  if (lock_busy) {
    // The lock stayed busy through one whole wait already: the mission, which may press
    // "Publish and copy link", is not run to wait for it again.
    browser::log_not_done("[Claude] The publish mission");
    co_return std::string();
  }
  auto guard = std::make_shared<browser::CopyGuard>("[Claude] The publish mission", std::move(waits));
  co_return co_await publish_mission(page, browser, *cua_client, verbose, guard);
}

}  // namespace zv::phases
