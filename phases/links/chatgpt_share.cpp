// ChatGPT's share link. ChatGPT draws the Deep Research report in a cross-site frame that often
// lies over the Share button and takes its clicks; nothing here looks for that frame: both
// clicks fail fast (3000 ms), and a failed click ends the call at once so that the caller
// falls back to the conversation address inside its own time limit.
#include <chrono>
#include <optional>
#include <utility>

#include "browser/copy_gate.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "control/tier_escalation.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/plugins.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "phases/links/share_kit.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

constexpr auto kClickTimeout = cdp::Millis(3000);

constexpr const char* kCloseDialog = R"JS(() => {
  const b = document.querySelector('[role="dialog"] button[aria-label*="Close"], '
    + '[role="dialog"] button[aria-label*="close"], button[aria-label*="Close panel"], '
    + 'button[aria-label*="Close sources"]');
  if (b) b.click();
})JS";

constexpr std::string_view kShareSelectors[] = {
    "button[aria-label=\"Share\"]", "[data-testid=\"share-chat-button\"]",
    "button:has(svg[data-testid=\"share-icon\"])"};
constexpr std::string_view kLinkSelectors[] = {
    "button:has-text(\"Create link\")", "button:has-text(\"Copy link\")",
    "button:has-text(\"Share\")", "[data-testid=\"share-link-button\"]"};

asio::awaitable<cdp::ElementHandlePtr> first_of(cdp::PagePtr page, const std::string_view* sels,
                                                size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto el = co_await page->query_selector(std::string(sels[i]));
    if (el) co_return el;
  }
  co_return nullptr;
}

bool holds_marker(const std::string& text) {
  return text.find(_chatgpt_share_marker()) != std::string::npos;
}

// Where the page pass clicked, as fractions of the viewport, for the vision layer to compare
// with its own choice; scheduled, never awaited.
asio::awaitable<void> observe_success(cdp::PagePtr page, cdp::ElementHandlePtr target,
                                      std::string url, std::string tag) {
  try {
    Record box;  // none
    std::optional<cdp::BoundingBox> bb;
    if (target) bb = co_await target->bounding_box();
    const auto vp = page->viewport_size();
    if (bb && vp && vp->width != 0 && vp->height != 0)
      box = Record{{"cx", bb->x + bb->width / 2.0},
                   {"cy", bb->y + bb->height / 2.0},
                   {"vw", vp->width},
                   {"vh", vp->height}};
    browser::DomSuccess step;
    step.hotspot_id = "p2-share";
    step.phase = 2;
    step.platform = "chatgpt";
    step.current_step = "open_share_menu_and_create_link";
    step.dom_ground_truth = browser::_gt_from_box(box, Record{{"url", url}});
    browser::_observe_dom_success(page, std::move(step));
  } catch (...) {
    core::log(tag + "p2-share observe (chatgpt) skipped: " + browser::ordinary_failure_text(),
              "DEBUG");
  }
}

browser::HotspotStep share_hotspot(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                   bool verbose, browser::CopyGuardPtr guard) {
  browser::HotspotStep step;
  step.hotspot_id = "p2-share";
  step.phase = 2;
  step.platform = "chatgpt";
  step.current_step = "open_share_menu_and_create_link";
  step.context_hint = "P2 ChatGPT share-link extraction (DR iframe path)";
  step.expected_outcome = "public-share URL on clipboard";
  step.mission_prompt = std::string(_CHATGPT_SHARE_SYSTEM) + " " + std::string(_CHATGPT_SHARE_MISSION);
  step.act_timeout_s = 60.0;
  step.copy_guard = guard;
  step.cua_coro_factory = [client, browser, verbose, guard] {
    return _chatgpt_share_cua(client, browser, verbose, guard);
  };
  return step;
}

}  // namespace

std::string _chatgpt_share_marker() { return std::string(browser::hosts::chatgpt) + "/share"; }

std::string _chatgpt_share_url_in(std::string_view text) {
  static const core::Regex re = [] {
    std::string host(browser::hosts::chatgpt);
    std::string esc;
    for (char c : host) esc += c == '.' ? std::string("\\.") : std::string(1, c);
    return core::Regex("https://" + esc + "/share/[a-zA-Z0-9-]+");
  }();
  if (auto m = re.search(text)) return m->str();
  return {};
}

asio::awaitable<LinkResult> extract_share_link_chatgpt(browser::BrowserPtr browser,
                                                       const core::llm::AnthropicClient* cua_client,
                                                       LinkExtractOptions options) {
  const std::string label = options.label.value_or("Research Brief");
  // One tally for the dialog's own copy and the mission after it.
  if (!options.clipboard_waits) options.clipboard_waits = std::make_shared<core::ClipboardWaits>();
  const std::string tag = "[" + label + "] ";
  const bool verbose = options.verbose;
  auto& clock = core::wait_clock();
  // Outside every guard: without a tab there is nothing to share.
  cdp::PagePtr page = browser->page;
  std::string url = browser->current_url();
  const std::string start_url = url;
  bool cua_attempted = false;

  LinkResult r;
  r.label = label;
  r.platform = "chatgpt";
  try {
    try {
      (void)co_await page->evaluate(kCloseDialog);
      co_await clock.sleep(500ms);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }

    cdp::ElementHandlePtr share_btn = co_await first_of(page, kShareSelectors, std::size(kShareSelectors));
    cdp::ElementHandlePtr link_btn;
    // A lock that stayed busy through one whole wait is not waited for again in this call.
    bool lock_busy = false;
    if (share_btn) {
      // From emptying both clipboards to the last read: a link left there before this call
      // (an earlier run's, another worker's) must not pass for this conversation's.
      core::ClipboardLock lock = co_await share_kit::lock_clipboard(tag, options.clipboard_waits);
      lock_busy = !lock.held();
      browser::RoadCopy road(page, options.clipboard_waits);
      co_await road.arm(lock, true);
      const core::ArmedClipboard& armed = road.armed();
      try {
        cdp::ClickOptions click;
        click.timeout = kClickTimeout;
        co_await share_btn->click(click);
      } catch (...) {
        const std::string text = browser::ordinary_failure_text();
        core::log(tag + "Share click short-circuited (" + text + ") — public-link fast-fail", "WARN");
        r.url = start_url;
        r.error = "share_click_intercept: " + text;
        co_return r;
      }
      co_await clock.sleep(2s);

      link_btn = co_await first_of(page, kLinkSelectors, std::size(kLinkSelectors));
      if (link_btn) {
        // The dialog's Create link and Copy link both copy the link to the desktop clipboard.
        bool clicked = false;
        try {
          cdp::ClickOptions click;
          click.timeout = kClickTimeout;
          clicked = co_await browser::copying(lock, tag + "Create/Copy link click",
                                              [&] { return link_btn->click(click); });
        } catch (...) {
          const std::string text = browser::ordinary_failure_text();
          core::log(tag + "Create/Copy link click short-circuited (" + text + ")", "WARN");
          r.url = start_url;
          r.error = "link_click_intercept: " + text;
          co_return r;
        }
        if (clicked) co_await clock.sleep(2s);
      }

      const std::string field_sel = "input[readonly][value*=\"" + _chatgpt_share_marker() + "\"]";
      if (auto field = co_await page->query_selector(field_sel)) {
        auto v = co_await field->get_attribute("value");
        if (v && !v->empty()) url = *v;
      }
      if (!holds_marker(url)) {
        const std::string v = co_await road.read_page(lock);
        bool taken = false;
        if (!v.empty() && holds_marker(v) && !armed.holds(v)) taken = co_await road.take(lock, v);
        if (taken) {
          url = core::strip(v);
          core::log(tag + "Share URL recovered from browser clipboard: " + url);
        }
      }
      if (!holds_marker(url)) {
        std::string v;
        try {
          v = co_await road.read_desktop(lock, 3s);
        } catch (...) {
          (void)browser::ordinary_failure_text();
        }
        bool taken = false;
        if (holds_marker(v) && !armed.holds(v)) taken = co_await road.take(lock, v);
        if (taken) url = v;
      }
      lock.release();

      if (holds_marker(url) && core::_vision && core::observe_success_enabled())
        co_await observe_success(page, link_btn ? link_btn : share_btn, url, tag);

      co_await page->keyboard().press("Escape");
      co_await clock.sleep(500ms);
    }

    if (!holds_marker(url) && lock_busy) {
      // The lock stayed busy through one whole wait already: the mission, told to copy, is not
      // run to wait for it again.
      browser::log_not_done(tag + "The share mission");
    } else if (!holds_marker(url)) {
      // The mission is told to copy the link: it runs without the lock, and its guard takes the
      // lock around each input, emptying both clipboards, and keeps what the input copied.
      core::log(tag + "CUA fallback for share link...");
      cua_attempted = true;
      control::emit_tier_transition({.phase = 2,
                                     .agent = "chatgpt",
                                     .op = "p2_share_extract",
                                     .from_tier = "dom",
                                     .to_tier = "cua",
                                     .reason = "iframe_share_intercept"});
      if (!cua_client) throw std::runtime_error("no computer-use client for the share mission");
      auto guard = std::make_shared<browser::CopyGuard>(tag + "The share mission", options.clipboard_waits);
      browser::HotspotStep step = share_hotspot(*cua_client, browser, verbose, guard);
      Record result = Record::object();
      try {
        result = co_await browser::_shadow_observed_cua(page, std::move(step));
      } catch (const core::TimeoutError&) {
        core::log(tag + "CUA share-link extraction timed out (120s) — using current URL as fallback", "WARN");
        result = Record{{"text", ""}};
      }
      std::string text;
      if (result.is_object() && result.contains("text") && result["text"].is_string())
        text = result["text"].get<std::string>();
      if (std::string found = _chatgpt_share_url_in(text); !found.empty()) url = found;
      if (!holds_marker(url)) {
        // What the mission copied, read by its guard while the lock was this mission's.
        if (std::string v = guard->latest(holds_marker); !v.empty()) {
          url = v;
          core::log(tag + "Share URL recovered from clipboard after CUA share click: " + url);
        }
      }
    }

    r.url = url;
    r.verified = holds_marker(url);
    r.cua_attempted = cua_attempted;
  } catch (...) {
    const std::string text = browser::ordinary_failure_text();
    core::log("Link extraction failed (ChatGPT): " + text, "WARN");
    r.url = url;
    r.verified = false;
    r.error = text;
    r.cua_attempted = cua_attempted;
  }
  co_return r;
}

}  // namespace zv::phases
