// Claude's share link: the report artifact published. A conversation may hold a research plan
// artifact above the report's, and the publisher publishes whatever panel is open, so the open
// panel is closed first and the bottom card opened before it runs.
#include <chrono>
#include <utility>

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
#include "phases/extraction/claude_publish.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/links/share_kit.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// Limit handed to agent_loop_within for the mission. The timeout warning further down spells out
// 90s as text, so the two must change together.
std::chrono::steady_clock::duration _CLAUDE_SHARE_CUA_CAP = 90s;
// The DOM publish is called through this variable, so whatever it holds at call time does the
// work. An empty string, or an address without the service's stem, leads on to the mission.
ClaudePublisher _claude_share_publisher = publish_open_claude_artifact;

namespace {

// Attribute matching is case-sensitive here, hence both spellings. With no panel open nothing
// matches and the script does nothing.
constexpr const char* kClosePanel = R"JS(() => {
  const b = document.querySelector('aside button[aria-label*="Close"], aside button[aria-label*="close"]');
  if (b) b.click();
})JS";

// Makes a host literal inside a pattern by escaping its dots, so a.b becomes a\.b. No other
// metacharacter is escaped.
std::string escaped(std::string_view host) {
  std::string out;
  for (char c : host) out += c == '.' ? std::string("\\.") : std::string(1, c);
  return out;
}

// The service's name and a dot: the stem of both the app host and the publishing host.
std::string claude_stem() {
  // The dot is kept, so app.example.com would give "app.". A host without a dot would give an
  // empty stem, since npos + 1 wraps to 0, and has_stem would then accept every text.
  const std::string_view host = browser::hosts::claude;
  return std::string(host.substr(0, host.find('.') + 1));
}

// The loose test, met by the stem anywhere in the text. It judges both the publisher's answer and
// the mission's copies, while verified_claude demands the publishing host.
bool has_stem(const std::string& text) { return text.find(claude_stem()) != std::string::npos; }

// An address on the app host can still be returned as the result's url, but it does not count as
// verified.
bool verified_claude(const std::string& url) {
  return core::to_lower_ascii(url).find(browser::hosts::claude_publish) != std::string::npos;
}

// Client, browser and guard are taken by value so that the coroutine's frame keeps its own copies
// across each suspension.
asio::awaitable<Record> publish_mission(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                        bool verbose, browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 12;
  opts.verbose = verbose;
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop_within(_CLAUDE_SHARE_CUA_CAP, client, browser,
                                                std::string(outside::prompts::PROMPT_PUBLISH_CLAUDE),
                                                _claude_share_mission(), opts);
}

browser::HotspotStep publish_hotspot(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                     bool verbose, browser::CopyGuardPtr guard) {
  browser::HotspotStep step;
  step.hotspot_id = "publish-claude";
  step.phase = 2;
  step.platform = "claude";
  step.current_step = "publish_share_fallback";
  step.context_hint = "DOM publish didn't yield a " + claude_stem() +
                      "* URL — publish the artifact (SECOND/bottom if two) and read the public URL";
  step.expected_outcome = "a public URL on " + std::string(browser::hosts::claude_publish) + " or " +
                          std::string(browser::hosts::claude) + " is produced";
  step.mission_prompt = std::string(outside::prompts::PROMPT_PUBLISH_CLAUDE);
  step.act_timeout_s = 40.0;
  // The same guard goes to the step, to the mission and back to the caller, which reads the copies
  // from it once the mission has ended.
  step.copy_guard = guard;
  // Captures by value because the factory can be called after this function has returned. The
  // lambda is no coroutine itself: publish_mission copies its arguments at the call, so the
  // mission does not lean on the captures.
  step.cua_coro_factory = [client, browser, verbose, guard] { return publish_mission(client, browser, verbose, guard); };
  return step;
}

// Close first, open last; its failures are logged and absorbed.
asio::awaitable<void> select_last_artifact(cdp::PagePtr page, std::string tag) {
  auto& clock = core::wait_clock();
  try {
    (void)co_await browser::eval_script(page, kClosePanel);
    co_await clock.sleep(500ms);
    const Record box = co_await browser::claude::_click_claude_artifact(page, -1);
    // Null and false both mean that no card was clicked; any other value counts as a click and
    // earns the longer wait for the panel. The type is tested before the value is read as a
    // boolean.
    const bool clicked = !box.is_null() && !(box.is_boolean() && !box.get<bool>());
    if (clicked)
      co_await clock.sleep(1500ms);
    else
      core::log(tag + "No clickable artifact cards found via unified helper", "DEBUG");
  } catch (...) {
    core::log(tag + "artifact-select prelude skipped: " + browser::ordinary_failure_text(), "DEBUG");
  }
}

}  // namespace

std::string _trim_url_tail(std::string_view url) { return core::rstrip(url, ".,;:!?)]}'\""); }

std::string _claude_share_url_in(std::string_view text) {
  // Built once, on the first call. At least one character must follow the slash, so a bare host is
  // not taken for a share link.
  static const core::Regex re("https://(?:" + escaped(browser::hosts::claude_publish) + "|" +
                              escaped(browser::hosts::claude) + ")/[^\\s]+");
  if (auto m = re.search(text)) return _trim_url_tail(m->str());
  return {};
}

// Asks for the address in words because the mission's final text is searched first, and its copies
// only when that search finds nothing.
std::string _claude_share_mission() {
  return "Publish the research ARTIFACT in the right panel (not the conversation). If two "
         "artifacts exist, open the SECOND/bottom one first. Click the Publish/Share icon on the "
         "artifact. Then read the published URL (" +
         std::string(browser::hosts::claude_publish) + "/artifacts/... or " +
         std::string(browser::hosts::claude) + "/...). Tell me the URL.";
}

asio::awaitable<LinkResult> extract_share_link_claude(browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      LinkExtractOptions options) {
  const std::string label = options.label.value_or("Claude Deep Research");
  const std::string tag = "[" + label + "] ";
  const bool verbose = options.verbose;
  // Outside every guard: without a tab there is nothing to publish.
  cdp::PagePtr page = browser->page;
  // The tab's own address is the fallback answer. It is replaced only by an address that was
  // found, so a failed publish still returns a usable page.
  std::string url = browser->current_url();
  bool cua_attempted = false;
  std::string last_stage = "select_last_artifact";

  co_await select_last_artifact(page, tag);

  LinkResult r;
  r.label = label;
  r.platform = "claude";
  try {
    // Set before the step it names, so that the handler below can say where the failure happened.
    last_stage = "publish_dom";
    const std::string published = co_await _claude_share_publisher(page, browser, cua_client, verbose, options.clipboard_waits);
    if (browser->_claude_publish_cua_used) cua_attempted = true;
    if (!published.empty() && has_stem(published)) {
      url = published;
    } else {
      last_stage = "cua_fallback";
      // Only the mission's copy counts, and the mission may press a Copy link: it runs without
      // the lock, and its guard takes the lock around each input, emptying the clipboards, and
      // keeps what the input copied.
      cua_attempted = true;
      // Thrown inside the try, so a missing client ends as an error under cua_fallback with the
      // url kept, not as an exception to the caller.
      if (!cua_client) throw std::runtime_error("no computer-use client for the publish mission");
      auto guard = std::make_shared<browser::CopyGuard>(tag + "The publish mission", options.clipboard_waits);
      browser::HotspotStep step = publish_hotspot(*cua_client, browser, verbose, guard);
      bool timed_out = false;
      Record result = Record::object();
      try {
        // Only a timeout is absorbed here, because the guard may already hold a copied link worth
        // reading. Other failures go to the outer handler.
        result = co_await browser::_shadow_observed_cua(page, std::move(step));
      } catch (const core::TimeoutError&) {
        timed_out = true;
      }
      std::string found;
      if (timed_out) {
        core::log(tag + "CUA fallback exceeded 90s — using best-effort URL", "WARN");
      } else if (result.is_object() && result.contains("text") && result["text"].is_string()) {
        found = _claude_share_url_in(result["text"].get<std::string>());
      }
      // What the mission copied, read by its guard while the lock was this mission's.
      if (found.empty()) found = guard->latest(has_stem);
      if (!found.empty()) url = found;
    }
    r.url = url;
    r.verified = verified_claude(url);
    r.cua_attempted = cua_attempted;
  } catch (...) {
    // The error reads as stage, type, text. Verified is set to false whatever address url holds by
    // then.
    auto [type, text] = share_kit::current_failure();
    r.url = url;
    r.verified = false;
    r.error = last_stage + ": " + type + ": " + text;
    r.cua_attempted = cua_attempted;
  }
  co_return r;
}

}  // namespace zv::phases
