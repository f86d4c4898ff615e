/*
 * Each probe is a page script built once from a common head of helpers and run through probe,
 * which turns a failed evaluation into null; flag and count then reduce that null, or an answer of
 * the wrong type, to false or 0. The card picker and the dump call the evaluator themselves
 * because they report a failure in words instead of hiding it. Picking is split in two: the script
 * describes the audio cards in document order, and the choice among them is made in C++. No result
 * is kept between calls, so each one reads the page afresh.
 */
#include "phases/notebooklm/audio_probes.hpp"

#include <vector>

#include "browser/browser.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/record.hpp"
#include "core/regex.hpp"

namespace zv::phases {

std::set<std::string> _NLM_CANARY_STATE;

namespace {

// Shared head of the probe scripts: visibility, element text, the artefact library.
const std::string kHead = R"JS(
  const vis = (el) => el.offsetParent !== null;
  const txt = (el) => (el && (el.innerText || el.textContent)) || '';
  const PH = /generating audio overview/i;
  const LIG = 'audio_magic_eraser';
  const library = () => document.querySelector('artifact-library, .artifact-library-container');
  const items = () => Array.from(document.querySelectorAll('artifact-library-item')).filter(vis);
)JS";

// Puts the helpers of kHead inside the arrow function, so every script is complete in itself and
// leaves no names behind on the page. The helper vis relies on offsetParent, which is null for an
// element under display:none but also for one with fixed position.
std::string script(const std::string& body) { return "() => {" + kHead + body + "}"; }

// Unlike the completion and in-flight scripts, this one must not fall back to the body: loose
// words such as "in progress" would match ordinary page text, while the full placeholder phrase is
// narrow enough for that.
const std::string kGeneratingJs = script(R"JS(
  const c = library() || document.querySelector('studio-panel');
  if (!c) return false;
  const t = txt(c).toLowerCase();
  return t.includes('generating') || t.includes('creating audio') || t.includes('in progress');
)JS");

// One placeholder in the container gives false even when finished cards stand beside it, so true
// means that nothing is pending, not merely that some card is ready.
const std::string kCompleteJs = script(R"JS(
  const c = library() || document.body;
  if (PH.test(txt(c))) return false;
  return items().some((el) => txt(el).includes(LIG));
)JS");

const std::string kReadyJs = script(R"JS(
  return items().filter((el) => { const t = txt(el); return !PH.test(t) && t.includes(LIG); }).length;
)JS");

// An ancestor's text includes its descendants' text, so counting every match would count one
// placeholder several times. Only a visible element with no matching child counts: in div > span
// "Generating Audio Overview" the div is skipped and the span gives 1. If the phrase is there but
// no visible holder is found, the result is still 1.
const std::string kInFlightJs = script(R"JS(
  const c = library() || document.body;
  if (!PH.test(txt(c))) return 0;
  let n = 0;
  for (const el of c.querySelectorAll('*')) {
    if (!vis(el) || !PH.test(txt(el))) continue;
    if (Array.from(el.children).some((k) => PH.test(txt(k)))) continue;
    n++;
  }
  return n || 1;
)JS");

const std::string kDeepDiveJs = script(R"JS(
  return items().filter((el) => { const t = txt(el); return t.includes(LIG) && /deep dive/i.test(t); }).length;
)JS");

// Selectors are tried from the most specific down, and each looks only at its first match: a
// hidden one moves the search to the next selector. The label sweep runs last, and "ustom" accepts
// both spellings of customise. Finding and clicking happen in one evaluation, so no element handle
// has to outlive it.
const std::string kCustomizeJs = script(R"JS(
  const SELS = ['button[aria-label="Customise Audio Overview"]', 'button[aria-label="Customize Audio Overview"]',
    'basic-create-artifact-button button[data-edit-button-type="1"]', 'basic-create-artifact-button button.edit'];
  for (const s of SELS) {
    const el = document.querySelector(s);
    if (el && vis(el)) { el.click(); return true; }
  }
  for (const el of document.querySelectorAll('basic-create-artifact-button button[aria-label], button[aria-label]')) {
    const a = (el.getAttribute('aria-label') || '').toLowerCase();
    if (vis(el) && a.includes('ustom') && a.includes('udio')) { el.click(); return true; }
  }
  return false;
)JS");

// Ordinals number only the visible items that carry the ligature, so with a non-audio item listed
// first, the first audio card is still ordinal 1. Whoever uses an ordinal must count with the same
// filter.
const std::string kPickJs = script(R"JS(
  const cards = [];
  for (const el of items()) {
    const t = txt(el);
    if (!t.includes(LIG)) continue;
    const low = t.toLowerCase();
    cards.push({ordinal: cards.length + 1, isDeepDive: low.includes('deep dive'), isBrief: low.includes('brief'),
                generating: PH.test(t), snippet: t.replace(/\s+/g, ' ').trim().slice(0, 80)});
  }
  return {count: cards.length, cards};
)JS");

// A hidden audio or progress element is replaced by its nearest visible ancestor, at most four
// steps up. Text matches fill the places left; their text is cut to 200 characters before the
// under-120 test, so large containers fail it. The fixed caps on anchors, chain depth and text
// keep the log line bounded.
const std::string kDumpJs = script(R"JS(
  const short = (v, n) => v === undefined || v === null ? '' : String(v).replace(/\s+/g, ' ').trim().slice(0, n);
  const desc = (el) => {
    const attrs = {};
    for (const a of Array.from(el.attributes || [])) {
      if (a.name === 'id' || a.name === 'role' || a.name.startsWith('data-') || a.name.startsWith('aria-'))
        attrs[a.name] = short(a.value, 40);
    }
    return {tag: el.tagName.toLowerCase(), cls: short(typeof el.className === 'string' ? el.className : '', 80), attrs};
  };
  const panel = document.querySelector('[aria-label*="Studio" i], [data-testid*="studio" i], aside');
  const matches = (panel || document.body).querySelectorAll('[role="article"], [role="listitem"], [class*="audio-card"], [class*="AudioCard"], [data-testid*="audio"], [data-testid*="overview-item"]').length;
  const anchors = [];
  const take = (el) => { if (el && vis(el) && !anchors.includes(el) && anchors.length < 6) anchors.push(el); };
  for (const el of document.querySelectorAll('audio, [role="progressbar"]')) {
    if (anchors.length >= 6) break;
    let cur = el;
    for (let i = 0; i < 4 && cur && !vis(cur); i++) cur = cur.parentElement;
    take(cur);
  }
  if (anchors.length < 6) {
    const KEY = /(audio overview|deep dive|conversation|discussion|podcast)/i;
    for (const el of document.body.querySelectorAll('*')) {
      if (anchors.length >= 6) break;
      if (!vis(el)) continue;
      const t = short(el.textContent, 200);
      if (t.length < 120 && KEY.test(t)) take(el);
    }
  }
  const has = (el, s) => !!el.querySelector(s);
  const records = anchors.map((a) => {
    const chain = [];
    for (let c = a; c && c !== document.body && chain.length < 7; c = c.parentElement) chain.push(desc(c));
    let card = a;
    for (let i = 0; i < 7 && card && card !== document.body; i++) {
      if (has(card, 'audio') || has(card, '[role="progressbar"]')) break;
      card = card.parentElement;
    }
    const hasA = !!card && card !== document.body && has(card, 'audio');
    const isP = !!card && card !== document.body && has(card, '[role="progressbar"]');
    return {text: short(a.textContent, 60), hasAudioEl: has(a, 'audio'),
            isProg: a.getAttribute('role') === 'progressbar' || has(a, '[role="progressbar"]'), self: desc(a), chain,
            cardHasAudioEl: hasA, cardIsProg: isP, cardEl: hasA || isP ? desc(card) : null};
  });
  return JSON.stringify({url: short(location.href, 90), curPanelTag: panel ? panel.tagName.toLowerCase() : null,
    curPanelAttrs: panel ? desc(panel).attrs : null, curSelectorMatches: matches, anchorsFound: records.length,
    anchors: records});
)JS");

// The script's value, or null after an ordinary failure.
asio::awaitable<Record> probe(cdp::PagePtr page, const std::string& js) {
  Record r;
  // The handler below catches everything, so the cancellation that must pass can only leave
  // through ordinary_failure_text; dropping that call because its result is unused would turn a
  // cancellation into null.
  try {
    r = co_await browser::eval_script(page, js);
  } catch (...) {
    (void)browser::ordinary_failure_text();
    r = nullptr;
  }
  co_return r;
}

// The script is held by reference across a suspension, here as in probe and count. That works
// because the callers pass namespace-scope constants; a temporary string would be gone when the
// coroutine resumes.
asio::awaitable<bool> flag(cdp::PagePtr page, const std::string& js) {
  Record r = co_await probe(page, js);
  co_return r.is_boolean() && r.get<bool>();
}

asio::awaitable<int> count(cdp::PagePtr page, const std::string& js) {
  Record r = co_await probe(page, js);
  co_return r.is_number() ? std::max(0, r.get<int>()) : 0;
}

}  // namespace

asio::awaitable<bool> _check_audio_generating(cdp::PagePtr page) { return flag(page, kGeneratingJs); }
asio::awaitable<bool> _check_audio_complete_dom(cdp::PagePtr page) { return flag(page, kCompleteJs); }
asio::awaitable<int> _count_nlm_audio_cards(cdp::PagePtr page) { return count(page, kReadyJs); }
asio::awaitable<int> _count_nlm_audio_generating(cdp::PagePtr page) { return count(page, kInFlightJs); }
asio::awaitable<int> _count_nlm_deep_dive_cards(cdp::PagePtr page) { return count(page, kDeepDiveJs); }
asio::awaitable<bool> _open_nlm_audio_customize(cdp::PagePtr page) { return flag(page, kCustomizeJs); }

asio::awaitable<void> _dump_nlm_audio_dom(cdp::PagePtr page, std::string label) {
  const std::string head = "[Phase3][#757-B dom-dump:" + label + "] ";
  std::string line;
  try {
    Record r = co_await browser::eval_script(page, kDumpJs);
    // The script returns JSON text, which is logged as it is; dumping it again would escape every
    // quote.
    line = head + (r.is_string() ? r.get<std::string>() : core::dumps(r));
  } catch (...) {
    line = head + "capture failed: " + browser::ordinary_failure_text();
  }
  core::log(line, "WARN");
}

std::string _nlm_notebook_id(const std::string& url) {
  // The id ends at the first character that is no word character or hyphen: "/notebook/ab-12?x=1"
  // gives "ab-12".
  static const core::Regex re("/notebook/([\\w-]+)");
  try {
    auto m = re.search(url);
    return m ? m->str(1) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

asio::awaitable<NlmAudioPick> _pick_nlm_audio_card(cdp::PagePtr page, std::string podcast_length) {
  NlmAudioPick pick;
  Record r;
  try {
    r = co_await browser::eval_script(page, kPickJs);
  } catch (const std::exception& e) {
    (void)browser::ordinary_failure_text();
    pick.reason = "evaluate_failed:" + browser::_error_type_name(e);
    co_return pick;
  }
  // A malformed answer is reshaped into an empty one, so it ends as "no_cards" and not as an
  // exception.
  if (!r.is_object()) r = Record::object();
  Record cards = r.contains("cards") && r["cards"].is_array() ? r["cards"] : Record::array();
  pick.count = r.contains("count") && r["count"].is_number() ? r["count"].get<int>()
                                                              : static_cast<int>(cards.size());
  if (cards.empty()) {
    pick.reason = "no_cards";
    co_return pick;
  }
  auto is = [](const Record& c, const char* k) { return core::truthy(c, k); };
  std::vector<Record> pool;
  for (const auto& c : cards)
    if (!is(c, "generating")) pool.push_back(c);
  // The pool is never empty from here on, since cards is not; that is what makes front() and
  // back() below valid.
  const bool all_generating = pool.empty();
  if (all_generating) pool.assign(cards.begin(), cards.end());
  std::string length = podcast_length.empty() ? "long" : podcast_length;
  for (auto& ch : length) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  std::vector<Record> cand;
  Record target;
  // Completeness outranks the label. With card 1 a finished deep dive and card 2 a generating
  // Brief, the pool holds only card 1, so "short" takes card 1 through the last branch.
  if (length == "short") {
    std::vector<Record> brief, plain;
    for (const auto& c : pool) {
      if (is(c, "isBrief")) brief.push_back(c);
      if (!is(c, "isDeepDive")) plain.push_back(c);
    }
    if (!brief.empty()) {
      cand = brief;
      pick.reason = "short→explicit Brief card";
    } else if (!plain.empty()) {
      cand = plain;
      pick.reason = "short→first non-deep-dive card";
    } else {
      cand = pool;
      pick.reason = "short→first card (no Brief label found)";
    }
    target = cand.front();
  } else {
    // With cards 1 deep dive, 2 brief and 3 deep dive, all finished, the candidates are 1 and 3
    // and the target is 3.
    for (const auto& c : pool)
      if (is(c, "isDeepDive")) cand.push_back(c);
    if (cand.empty()) cand = pool;
    pick.reason = length + "→last deep-dive card";
    target = cand.back();
  }
  if (all_generating) pick.reason += " [all-generating: no complete card yet]";
  pick.target_ordinal = target.value("ordinal", 1);
  pick.complete = !is(target, "generating");
  // Two cards on show are enough to be ambiguous, even when only one of them fitted the wanted
  // length.
  pick.ambiguous = cand.size() > 1 || pick.count > 1;
  pick.snippet = target.contains("snippet") && target["snippet"].is_string() ? target["snippet"].get<std::string>() : "";
  co_return pick;
}

}  // namespace zv::phases
