// ChatGPT's tier policy, the model-trigger read, the Extended Pro confirmation and the toggle
// rule.
#include "browser/chatgpt/tier.hpp"

#include <algorithm>
#include <cctype>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/plugin_api.hpp"
#include "core/plugins.hpp"
#include "core/record_fields.hpp"

namespace zv::browser::chatgpt {

namespace models = outside::models;

namespace {

// The casts to `unsigned char` are needed because the character functions are undefined for
// negative values, which bytes above 127 can be. A text of only spaces becomes empty in the first
// erase, and the second then has nothing to do.
std::string trim_lower(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Starting from an explicit array makes an empty list arrive in the page as `[]` and not as null.
Record words_record(const std::vector<std::string>& words) {
  Record out = Record::array();
  for (const auto& w : words) out.push_back(w);
  return out;
}

// Has the same keys as a successful read, so callers need not tell a failed read from a missing
// trigger.
Record not_found() { return Record{{"found", false}, {"via", ""}, {"text", ""}, {"on_target", false}}; }

// A record's text entry, "" when missing or not a text.
Record entry_of(const Record& r, const char* key) {
  // The result for a missing key is a null record, not an empty text. It never equals `true`, so
  // callers can compare directly without checking the type first.
  if (!r.is_object() || !r.contains(key)) return Record();
  return r[key];
}

}  // namespace

// --- policy ----------------------------------------------------------------------------------

TierPolicy _chatgpt_tier_policy() {
  TierPolicy p;
  p.tier_words = models::p1_words("chatgpt", "tier_words");
  p.upgrade_verbs = models::p1_words("chatgpt", "upgrade_verbs");
  auto labels = models::p2_labels("chatgpt");
  Record rec = labels ? *labels : Record::object();
  std::string tool;
  if (rec.is_object() && rec.contains("tool")) {
    const Record& t = rec["tool"];
    // A null label counts as empty, and any other value that is not a text is used in its written
    // form, so the number 42 becomes "42".
    tool = t.is_string() ? t.get<std::string>() : (t.is_null() ? "" : t.dump());
  }
  p.tool_word = trim_lower(tool);
  // Tested after trimming, so a label of only spaces also gets the default. The word must not be
  // empty: the trigger script skips its avoid test for an empty word and could then take the
  // tool's own button for the model picker.
  if (p.tool_word.empty()) p.tool_word = "deep research";
  return p;
}

std::string _p1_tier_mission() {
  auto words = models::p1_words("chatgpt", "tier_words");
  // Only the first configured word names the tier, so the order of the list matters. It is recased
  // for the sentence: "PLUS" becomes "Plus".
  std::string word = words.empty() ? "pro" : words.front();
  std::string name = word;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  std::string note = models::has_thinking_control("chatgpt", 1)
                         ? ""
                         : " There is no separate thinking toggle — the tier IS the reasoning level.";
  return "Select ChatGPT's " + name + " tier in the model picker." + note +
         " Say 'no pro available' if it is not offered.";
}

// --- trigger read ----------------------------------------------------------------------------

const Record _CHATGPT_MODEL_TRIGGER_GROUPS = Record::array({
    Record{{"name", "testid"},
           {"sel", R"(button[data-testid*="model" i], [role="button"][data-testid*="model" i])"}},
    Record{{"name", "aria"},
           {"sel", R"(button[aria-label*="model" i], [role="button"][aria-label*="model" i])"}},
    Record{{"name", "pill"}, {"sel", R"(button.__composer-pill, [role="button"].__composer-pill)"}},
});

// Group order outranks page order: a match in the first group wins even if a later group's element
// stands higher on the page. Hidden elements, entries inside open menus or dialogs, empty texts
// and texts over 40 characters are passed over. The avoid word is matched anywhere in the text,
// ignoring case.
const std::string _CHATGPT_MODEL_TRIGGER_JS = R"JS(({groups, avoid}) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const visible = (el) => el.getClientRects().length > 0 || el.offsetParent !== null;
  const overlay = (el) => !!el.closest('[role="menu"], [role="listbox"], [role="dialog"]');
  const bad = String(avoid || '').toLowerCase();
  for (const g of groups || []) {
    for (const el of document.querySelectorAll(g.sel)) {
      if (!visible(el) || overlay(el)) continue;
      const text = norm(el.textContent);
      if (!text || text.length > 40) continue;
      if (bad && text.toLowerCase().includes(bad)) continue;
      return {found: true, via: g.name, text};
    }
  }
  return {found: false, via: '', text: ''};
})JS";

asio::awaitable<Record> _chatgpt_read_effort_tier(cdp::PagePtr page) {
  // One copy of the policy serves both the avoid word sent to the page and the check of the
  // answer, so the two cannot disagree.
  TierPolicy policy = _chatgpt_tier_policy();
  Record r;
  try {
    Record arg{{"groups", _CHATGPT_MODEL_TRIGGER_GROUPS}, {"avoid", policy.tool_word}};
    r = co_await eval_script(page, _CHATGPT_MODEL_TRIGGER_JS, std::move(arg));
  } catch (...) {
    core::log("[p2:chatgpt-model] trigger read failed (" + ordinary_failure_text() + ")");
    co_return not_found();
  }
  if (!r.is_object()) co_return not_found();
  const std::string text = core::text_at(r, "text");
  // A tier word alone is not enough, because an offer names the tier as well: with "pro" as tier
  // word and "upgrade" as verb, "Upgrade to Pro" is off target and "Pro" is on.
  bool on_target = entry_of(r, "found") == true && models::has_term(text, policy.tier_words) &&
                   !models::has_term(text, policy.upgrade_verbs);
  r["on_target"] = on_target;
  co_return r;
}

// --- Extended Pro confirmation ---------------------------------------------------------------

namespace {

// Compares whole lower-case words, so "Professional" does not count as "pro" while "GPT-5 Pro"
// splits into "gpt", "5" and "pro". The configured words must therefore be lower-case single words
// themselves. The extended marker needs a thinking word and a tier word without an upgrade verb;
// it is looked for in the trigger first, then around the composer, in texts of up to 24
// characters. `hasPro` and `hasInstant` look at the trigger alone.
const std::string kExtendedConfirmJs = R"JS((sets) => {
  const norm = (t) => String(t || '').replace(/\s+/g, ' ').trim();
  const tokens = (t) => norm(t).toLowerCase().split(/[^a-z0-9+]+/).filter(Boolean);
  const has = (t, key) => {
    const words = (sets && sets[key]) || [];
    const toks = tokens(t);
    return words.some((w) => toks.includes(w));
  };
  const upsell = (t) => has(t, 'upgrade_verbs');
  const marker = (t) => has(t, 'thinking_words') && has(t, 'tier_words') && !upsell(t);
  const visible = (el) => el.getClientRects().length > 0;
  const overlay = (el) => !!el.closest('[role="menu"], [role="listbox"], [role="dialog"]');
  let trigger = null;
  for (const el of document.querySelectorAll('button, [role="button"]')) {
    if (!visible(el) || overlay(el)) continue;
    const id = (el.getAttribute('data-testid') || '').toLowerCase();
    const aria = (el.getAttribute('aria-label') || '').toLowerCase();
    if (id.includes('model') || aria.includes('model')) { trigger = el; break; }
  }
  const trig = trigger ? norm(trigger.textContent) : '';
  const box = document.querySelector('#prompt-textarea, [contenteditable="true"], textarea');
  let composer = null;
  if (box) composer = box.closest('form') || box.closest('[data-type="unified-composer"], [class*="composer" i]');
  if (!composer) composer = document.querySelector('form');
  const roots = [trigger, composer].filter(Boolean);
  const seen = new Set();
  let found = null;
  for (const root of roots) {
    const cands = [root, ...root.querySelectorAll('button, [role="button"], [role="radio"], span, div, p')];
    for (const el of cands) {
      if (seen.has(el)) continue;
      seen.add(el);
      if (!visible(el) || overlay(el)) continue;
      const t = norm(el.textContent);
      if (!t || t.length > 24 || !marker(t)) continue;
      found = el;
      break;
    }
    if (found) break;
  }
  return {
    trigText: trig.slice(0, 50),
    hasExtended: marker(trig) || !!found,
    hasPro: has(trig, 'tier_words') && !upsell(trig),
    hasInstant: has(trig, 'downgrade_words'),
    extText: found ? norm(found.textContent).slice(0, 40) : '',
    extTag: found ? found.tagName.toLowerCase() : '',
    extCls: found ? norm(found.getAttribute('class') || '').slice(0, 80) : '',
  };
})JS";

}  // namespace

asio::awaitable<std::string> _chatgpt_extended_pro_confirm(cdp::PagePtr page) {
  Record sets = Record::object();
  // These names are also the keys the script looks up. A key it does not find acts as an empty
  // list there, so a mismatch would make its tests false without an error.
  static const char* const kSets[] = {"tier_words", "thinking_words", "downgrade_words",
                                      "upgrade_verbs"};
  for (const char* key : kSets) sets[key] = words_record(models::p1_words("chatgpt", key));
  Record r;
  try {
    r = co_await eval_script(page, kExtendedConfirmJs, sets);
  } catch (...) {
    core::log("[p1:extended_pro_confirm] DOM read failed: " + ordinary_failure_text());
    co_return "unsure";
  }
  if (!r.is_object()) co_return "unsure";
  auto quoted = [&](const char* key) {
    Record v = entry_of(r, key);
    return v.is_string() ? core::quoted_form(v.get<std::string>()) : core::item_form(v);
  };
  auto plain = [&](const char* key) { return core::plain_form(entry_of(r, key)); };
  core::log("[p1:extended_pro_confirm] trig=" + quoted("trigText") + " extended=" +
            plain("hasExtended") + " (" + quoted("extText") + " <" + plain("extTag") +
            " class=" + quoted("extCls") + ">) pro=" + plain("hasPro") +
            " instant=" + plain("hasInstant"));
  // The order decides, since several flags can be true together: a trigger with both a thinking
  // word and a tier word sets `hasExtended` and `hasPro`, and has to answer "extended". A missing
  // flag or one that is not a real boolean falls through to "unsure".
  if (entry_of(r, "hasExtended") == true) co_return "extended";
  if (entry_of(r, "hasPro") == true) co_return "pro";
  if (entry_of(r, "hasInstant") == true) co_return "downgrade";
  co_return "unsure";
}

// --- toggle rule -----------------------------------------------------------------------------

std::string _toggle_decision(std::optional<bool> target_active, std::optional<bool> opposite_confirmed) {
  // An unknown state is treated as not confirmed, so two unset values end in "ambiguous" and not
  // in a click.
  const bool target = target_active.value_or(false);
  const bool opposite = opposite_confirmed.value_or(false);
  if (auto plugin = core::mendrel) {
    auto fn = reinterpret_cast<zv_mendrel_decide_toggle_fn>(
        plugin->symbol(ZV_MENDREL_DECIDE_TOGGLE_SYMBOL));
    // A plugin without this symbol leaves the decision to the built-in rule below. One that has it
    // decides alone: its answer is returned unchanged, and a null answer becomes an empty string
    // without falling back.
    if (fn) {
      const char* answer = fn(target ? 1 : 0, opposite ? 1 : 0);
      return answer ? std::string(answer) : std::string();
    }
  }
  // The target is tested first, so (true, true) gives "skip". "act" needs the opposite state
  // positively confirmed; a target merely not seen as active is not enough.
  if (target) return "skip";
  if (opposite) return "act";
  return "ambiguous";
}

}  // namespace zv::browser::chatgpt
