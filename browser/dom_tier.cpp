/*
 * Reads a platform's plan from the text of the loaded page, without a model. A script run in the
 * page collects signals (an upsell control, a plan marker and, for ChatGPT, the model picker's
 * label), and one shared reader turns them into "pro", "free" or "unsure". Signs of a paid plan
 * outrank an upsell. The signals are logged before the verdict, with up to eight candidate
 * controls, so a wrong verdict can be traced to the texts behind it.
 */
#include "browser/dom_tier.hpp"

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"

namespace zv::browser {

namespace {

// Both scripts: texts normalised (white-space runs to one space, trimmed); an element is
// visible when it has a client rectangle, wherever it lies; only the main document is read.
// The marker is a short text (28 characters at most) dominated by a plan name (at most 8
// characters more) holding no upsell verb.
constexpr const char* kGeminiTierScript = R"JS(() => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const cut = (s, n) => Array.from(s).slice(0, n).join('');
  const visible = (el) => el.getClientRects().length > 0;
  const label = (el) => norm(el.getAttribute('aria-label'));
  const upsellRe = /\b(get|try|upgrade|subscribe|unlock)\b.{0,24}(gemini advanced|advanced|google ai|pro plan)/i;
  const planRe = /(gemini advanced|google ai pro|google ai ultra|gemini ultra|2\.5 pro|deep think)/i;
  const verbRe = /\b(get|try|upgrade|subscribe|unlock)\b/i;
  const dumpRe = /advanced|upgrade|ultra|google ai|get gemini/i;
  const controls = Array.from(
      document.querySelectorAll('button, a, [role="button"], [role="link"]')).filter(visible);
  const upsell = controls.find((el) => upsellRe.test(norm(el.textContent)) || upsellRe.test(label(el)));
  let mark = null;
  for (const el of document.querySelectorAll('*')) {
    const t = norm(el.textContent);
    if (!t || t.length > 28) continue;
    const m = t.match(planRe);
    if (!m || t.length - m[0].length > 8 || verbRe.test(t) || !visible(el)) continue;
    mark = el;
    break;
  }
  const dump = controls.filter((el) => dumpRe.test(norm(el.textContent) + ' ' + label(el)))
      .slice(0, 8).map((el) => cut(norm(el.textContent) || label(el), 44));
  return {
    upsell: !!upsell,
    proMark: !!mark,
    upsellText: upsell ? cut(norm(upsell.textContent) || label(upsell), 50) : '',
    proText: mark ? cut(norm(mark.textContent), 50) : '',
    dump: dump,
  };
})JS";

// Differs from the Gemini script in its word lists and in modelPro, read from the first visible
// control whose test id or label contains "model". For the marker, "ChatGPT Pro plan" has 16
// characters, 11 of them the plan name; the 5 left over are within 8, so it counts. "Get ChatGPT
// Plus" leaves only 4 but holds a verb, so it does not. Elements come in document order, parents
// first, so the marker is the outermost element whose text is short enough.
constexpr const char* kChatgptTierScript = R"JS(() => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const cut = (s, n) => Array.from(s).slice(0, n).join('');
  const visible = (el) => el.getClientRects().length > 0;
  const label = (el) => norm(el.getAttribute('aria-label'));
  const upsellRe = /\b(upgrade|subscribe|get|try)\b.{0,24}\b(chatgpt )?(plus|pro|go|team)\b/i;
  const planRe = /(chatgpt pro|chatgpt plus|pro plan|plus plan|team plan|extended pro)/i;
  const verbRe = /\b(upgrade|subscribe|get|try)\b/i;
  const tierRe = /\b(pro|plus)\b/i;
  const dumpRe = /upgrade|plus|\bpro\b|\bgo\b|plan|model/i;
  const controls = Array.from(document.querySelectorAll(
      'button, a, [role="button"], [role="link"], [role="menuitem"]')).filter(visible);
  const upsell = controls.find((el) => upsellRe.test(norm(el.textContent)) || upsellRe.test(label(el)));
  let mark = null;
  for (const el of document.querySelectorAll('*')) {
    const t = norm(el.textContent);
    if (!t || t.length > 28) continue;
    const m = t.match(planRe);
    if (!m || t.length - m[0].length > 8 || verbRe.test(t) || !visible(el)) continue;
    mark = el;
    break;
  }
  const trigger = controls.find((el) =>
      (el.getAttribute('data-testid') || '').toLowerCase().includes('model') ||
      (el.getAttribute('aria-label') || '').toLowerCase().includes('model'));
  let modelPro = false;
  if (trigger) {
    const t = norm(trigger.textContent).toLowerCase();
    modelPro = tierRe.test(t) && !verbRe.test(t);
  }
  const dump = controls.filter((el) => dumpRe.test(norm(el.textContent) + ' ' + label(el)))
      .slice(0, 8).map((el) => cut(norm(el.textContent) || label(el), 44));
  return {
    upsell: !!upsell,
    proMark: !!mark,
    modelPro: modelPro,
    upsellText: upsell ? cut(norm(upsell.textContent) || label(upsell), 50) : '',
    proText: mark ? cut(norm(mark.textContent), 50) : '',
    dump: dump,
  };
})JS";

// A missing key or a value that is not a boolean reads as false, so an incomplete record can only
// weaken the evidence, never add to it.
bool flag(const Record& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

// Gives an empty array for a missing or differently typed value, so the log line can be built from
// any record.
Record list_of(const Record& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_array() ? *it : Record::array();
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

// Runs the platform's script; "unsure" when it fails or gives no record.
asio::awaitable<std::string> read_tier(cdp::PagePtr page, std::string platform,
                                       const char* script) {
  const std::string tag = "[pro_tier:" + platform + "] ";
  Record r;
  std::string failure;
  bool failed = false;
  try {
    r = co_await eval_script(page, script);
  } catch (const std::exception& e) {
    // Cancellation leaves from here; other script errors are noted and end as "unsure", which lets
    // the caller carry on.
    core::rethrow_if_cancelled();
    failure = e.what();
    failed = true;
  }
  if (failed) {
    core::log(tag + "DOM tier read failed: " + failure);
    co_return "unsure";
  }
  // A script result that is not a record holds no signals, so it counts as no evidence and not as
  // a free plan.
  if (!r.is_object()) co_return "unsure";

  const bool upsell = flag(r, "upsell");
  const bool pro_mark = flag(r, "proMark");
  const bool chatgpt = platform == "chatgpt";
  // Only ChatGPT's script returns this signal, so for Gemini it is false and also stays out of the
  // log line.
  const bool model_pro = chatgpt && flag(r, "modelPro");
  std::string line = tag + "DOM tier signals: upsell=" + bool_text(upsell) + " (" +
                     core::quoted_form(core::text_at(r, "upsellText")) +
                     ") proMark=" + bool_text(pro_mark);
  if (chatgpt) line += " modelPro=" + bool_text(model_pro);
  line += " (" + core::quoted_form(core::text_at(r, "proText")) +
          ") candidates=" + core::plain_form(list_of(r, "dump"));
  core::log(line);

  // The order matters: a paying user can still be offered a higher plan, so "ChatGPT Plus" shown
  // beside an "Upgrade to Pro" button sets both signals and must give "pro". Here "pro" stands for
  // a paid plan in general, Plus included.
  if (pro_mark || model_pro) co_return "pro";
  if (upsell) co_return "free";
  // Neither signal proves anything: the plan may simply not be named in the document as loaded, so
  // absence is not reported as "free".
  co_return "unsure";
}

}  // namespace

asio::awaitable<std::string> _gemini_dom_tier(cdp::PagePtr page) {
  co_return co_await read_tier(std::move(page), "gemini", kGeminiTierScript);
}

// The name passed along does more than label the log: read_tier compares it to decide whether
// modelPro counts, so name and script must belong together.
asio::awaitable<std::string> _chatgpt_dom_tier(cdp::PagePtr page) {
  co_return co_await read_tier(std::move(page), "chatgpt", kChatgptTierScript);
}

}  // namespace zv::browser
