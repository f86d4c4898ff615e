// Phase 1's removal of a leftover Deep Research selection from ChatGPT's composer: Backspace
// over the inline tool token, the chip's own remove control, then a bounded computer-use
// mission through the hotspot dispatch. The final read alone decides the verdict.
#include <chrono>
#include <cstdlib>
#include <exception>

#include "browser/cua/agent_loop.hpp"
#include "browser/chatgpt/tier.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "outside/prompts.hpp"

namespace zv::browser::chatgpt {

const std::string _CHATGPT_DR_ACTIVE_JS = R"JS(() => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const root = document.querySelector('form') || document.body;
  let pillText = '';
  for (const el of root.querySelectorAll('button, [role="button"], span, div')) {
    if (el.offsetParent === null) continue;
    const t = norm(el.textContent);
    if (t && t.length <= 30 && t.includes('deep research')) { pillText = t; break; }
  }
  let placeholder = '';
  const box = document.querySelector('#prompt-textarea, textarea, [contenteditable="true"]');
  if (box) placeholder = norm(box.getAttribute('placeholder')) || norm(box.getAttribute('data-placeholder'));
  if (!placeholder) {
    const ph = root.querySelector('[data-placeholder]');
    placeholder = ph ? norm(ph.getAttribute('data-placeholder')) : '';
  }
  const report = ['detailed report', 'deep research', 'research report'].some((w) => placeholder.includes(w));
  return {active: !!pillText || report, pillText, placeholder: placeholder.slice(0, 80)};
})JS";

const std::string _CHATGPT_FOCUS_COMPOSER_END_JS = R"JS(() => {
  const el = document.querySelector('#prompt-textarea') ||
             document.querySelector('div[contenteditable="true"]') ||
             document.querySelector('textarea');
  if (!el) return {ok: false, textLen: 0};
  try { el.focus(); } catch (e) {}
  const strip = (t) => String(t || '').replace(/[\s\u200b\ufeff]/g, '');
  let textLen = 0;
  try {
    if (el.isContentEditable || el.getAttribute('contenteditable') === 'true') {
      textLen = strip(el.innerText).length;
      const range = document.createRange();
      range.selectNodeContents(el);
      range.collapse(false);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    } else {
      textLen = strip(el.value).length;
      el.selectionStart = el.selectionEnd = el.value.length;
    }
  } catch (e) {}
  return {ok: true, textLen};
})JS";

namespace {

constexpr int _DR_PROSE_GUARD = 40;

const std::string kRemoveControlJs = R"JS(() => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const root = document.querySelector('form') || document.body;
  let chip = null;
  for (const el of root.querySelectorAll('button, [role="button"], span, div')) {
    if (el.offsetParent === null) continue;
    const t = norm(el.textContent);
    if (t && t.length <= 30 && t.includes('deep research')) { chip = el; break; }
  }
  if (!chip) return false;
  let level = chip;
  for (let depth = 0; depth < 3 && level; ++depth, level = level.parentElement) {
    const t = norm(level.textContent);
    if (!t.includes('deep research') || t.length > 40) return false;
    for (const b of level.querySelectorAll('button, [role="button"]')) {
      if (b.offsetParent === null) continue;
      const aria = norm(b.getAttribute('aria-label'));
      if (aria.includes('file') || aria.includes('attach')) continue;
      const text = norm(b.textContent);
      const removes = ['remove', 'close', 'turn off', 'deselect'].some((w) => aria.includes(w));
      if (removes || text === '×' || text === 'x') { b.click(); return true; }
    }
  }
  return false;
})JS";

const std::string kComposerDumpJs = R"JS(() => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const out = [];
  for (const el of document.querySelectorAll(
           'button, [role="button"], [role="menuitemradio"], [role="menuitem"], span, div')) {
    if (el.offsetParent === null) continue;
    const t = norm(el.textContent);
    const low = t.toLowerCase();
    if (!(low.includes('research') || low.includes('report')) || t.length > 40) continue;
    out.push({tag: el.tagName.toLowerCase(), role: el.getAttribute('role') || '', text: t.slice(0, 40),
              aria: (el.getAttribute('aria-label') || '').slice(0, 40),
              testid: el.getAttribute('data-testid') || '',
              checked: el.getAttribute('aria-checked') || el.getAttribute('aria-pressed') || ''});
  }
  return out.slice(0, 20);
})JS";

const char* kTag = "[p1:clear_dr] ";

void say(const std::string& text, const char* level = "INFO") { core::log(kTag + text, level); }

// Python's int() on the setting: optional blanks, an optional sign, decimal digits.
std::optional<long long> whole_number(std::string s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The attempt count of rung A. A value that is no whole number takes the default (logged):
// ending the step there would send the brief in Deep Research mode.
long long backspace_tries() {
  const char* raw = std::getenv("VX_CHATGPT_DR_BACKSPACE_TRIES");
  std::string value = raw ? raw : "3";
  if (auto n = whole_number(value)) return *n;
  say("VX_CHATGPT_DR_BACKSPACE_TRIES=" + core::quoted_form(value) +
          " is not a whole number — using the default 3",
      "WARN");
  return 3;
}

asio::awaitable<bool> still_active(cdp::PagePtr page) {
  try {
    Record r = co_await eval_script(page, _CHATGPT_DR_ACTIVE_JS);
    co_return r.is_object() && r.contains("active") && r["active"] == true;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return true;  // an unreadable composer counts as still active
  }
}

asio::awaitable<bool> backspace_clear(cdp::PagePtr page) {
  Record r;
  try {
    r = co_await eval_script(page, _CHATGPT_FOCUS_COMPOSER_END_JS);
  } catch (...) {
    say("composer focus for Backspace failed (" + ordinary_failure_text() + ")");
    co_return false;
  }
  if (!r.is_object() || !r.contains("ok") || r["ok"] != true) {
    say("composer editable not found — cannot Backspace");
    co_return false;
  }
  long long len = r.contains("textLen") && r["textLen"].is_number() ? r["textLen"].get<long long>() : 0;
  if (len > _DR_PROSE_GUARD) {
    say("composer holds " + std::to_string(len) + " chars of prose (> " +
        std::to_string(_DR_PROSE_GUARD) + ") — skipping Backspace so no brief is deleted");
    co_return false;
  }
  co_await core::sleep_for(std::chrono::milliseconds(150));
  try {
    co_await page->keyboard().press("Backspace");
  } catch (...) {
    say("Backspace keypress errored (" + ordinary_failure_text() + ")");
    co_return false;
  }
  co_await core::sleep_for(std::chrono::milliseconds(600));
  co_return true;
}

// The computer-use leg of rung C, cancelled by its own 120 s time-out.
asio::awaitable<Record> disable_dr_cua(core::llm::AnthropicClient client, BrowserPtr browser, bool verbose) {
  AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 10;
  opts.verbose = verbose;
  std::string system(outside::prompts::PROMPT_CHATGPT_DISABLE_DR);
  std::string user =
      "Remove Deep Research from the ChatGPT composer by pressing Backspace in the empty message "
      "box. Do NOT click the 'Deep research' tool button (clicking it ADDS a second Deep "
      "Research). Do not type, do not send, do not enable any tool.";
  auto loop = agent_loop(client, browser, std::move(system), std::move(user), std::move(opts));
  co_return co_await core::with_timeout(std::move(loop), std::chrono::seconds(120));
}

}  // namespace

asio::awaitable<std::string> _chatgpt_clear_deep_research(
    BrowserPtr browser, std::optional<core::llm::AnthropicClient> cua_client, bool verbose) {
  cdp::PagePtr page = browser->page;
  Record first;
  try {
    first = co_await eval_script(page, _CHATGPT_DR_ACTIVE_JS);
  } catch (...) {
    say("composer probe failed (" + ordinary_failure_text() + ") — proceeding without clearing");
    co_return "unsure";
  }
  if (!first.is_object() || !first.contains("active") || first["active"] != true) {
    say("Deep Research not active on the P1 composer (placeholder=" +
        core::quoted_form(core::text_at(first, "placeholder")) + ") — nothing to clear");
    co_return "absent";
  }
  say("Deep Research is ACTIVE on the P1 composer (pill=" +
          core::quoted_form(core::text_at(first, "pillText")) +
          ", placeholder=" + core::quoted_form(core::text_at(first, "placeholder")) +
          ") — clearing it (Deep Research belongs to Phase 2 only)",
      "WARN");
  const long long tries = backspace_tries();

  // Rung A: Backspace over the token.
  for (long long k = 1; k <= tries; ++k) {
    if (!co_await still_active(page)) break;
    bool issued = co_await backspace_clear(page);
    say("Strategy A (Backspace delete) attempt " + std::to_string(k) + "/" + std::to_string(tries) +
        " (issued=" + (issued ? "True" : "False") + ")");
    if (!issued) break;
  }

  // Rung B: the chip's own remove control, never the chip.
  if (co_await still_active(page)) {
    try {
      Record clicked = co_await eval_script(page, kRemoveControlJs);
      co_await core::sleep_for(std::chrono::milliseconds(800));
      say(std::string("Strategy B (pill ✕): remove clicked=") + (clicked == true ? "True" : "False"));
    } catch (...) {
      say("Strategy B errored (" + ordinary_failure_text() + ")");
    }
  }

  // Rung C: a bounded computer-use mission through the hotspot dispatch.
  if (cua_client && co_await still_active(page)) {
    say("DOM legs left Deep Research active — CUA fallback to disable it");
    HotspotStep step;
    step.hotspot_id = "1a-disable-dr";
    step.phase = 1;
    step.platform = "chatgpt";
    step.current_step = "disable_deep_research_for_brief";
    step.context_hint =
        "the composer has Deep Research active (placeholder 'Get a detailed report' / a 'Deep "
        "research' pill) — REMOVE it by pressing Backspace in the empty message box; do NOT click "
        "the 'Deep research' tool (clicking adds a second one). Don't enable any other tool";
    step.expected_outcome = "the ChatGPT composer is in normal chat mode (no Deep Research)";
    auto client = *cua_client;
    step.cua_coro_factory = [client, browser, verbose] { return disable_dr_cua(client, browser, verbose); };
    step.mission_prompt = std::string(outside::prompts::PROMPT_CHATGPT_DISABLE_DR);
    step.act_timeout_s = 110.0;
    std::exception_ptr failed;
    try {
      (void)co_await _shadow_observed_cua(page, std::move(step));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (core::is_cancellation(failed)) std::rethrow_exception(failed);
      try {
        std::rethrow_exception(failed);
      } catch (const core::TimeoutError&) {
        say("CUA fallback timed out (120s) — proceeding", "WARN");
      } catch (const std::exception& e) {
        say(std::string("CUA fallback errored (") + e.what() + ") — proceeding", "WARN");
      }
    }
  }

  if (co_await still_active(page)) {
    try {
      Record dump = co_await eval_script(page, kComposerDumpJs);
      say("composer dump (DR still active — fix selector from this): " + core::json_text(dump), "WARN");
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
    say("could not confirm Deep Research is OFF — proceeding anyway (brief may run in DR mode; not fatal)",
        "WARN");
    co_return "unsure";
  }
  say("Deep Research cleared — composer back to normal chat mode ✓");
  co_return "cleared";
}

}  // namespace zv::browser::chatgpt
