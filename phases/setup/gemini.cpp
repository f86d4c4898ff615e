/*
 * Drives Gemini's page with injected scripts and fixed waits, first to pick a model and its
 * thinking level, then to switch Deep Research on. setup_gemini_dr guards setup_steps, which goes
 * on to the switch even when the pick fails, since the final composer read decides the result.
 * During the pick, one shared Pick carries the page, the policy's words and the latest readings
 * from step to step, and each step relies on the menu state left by the one before. The version
 * and thinking outcome leave through _P2_PICKED_VERSION and _P2_THINKING_STATE. Handlers call
 * ordinary_failure_text, which lets a cancellation through and turns other errors into text.
 */
#include "phases/setup/gemini.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "browser/gemini/dr_state.hpp"
#include "browser/gemini/setup_scripts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/mendrel.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace gm = browser::gemini;
using namespace std::chrono_literals;

namespace {

const std::string kTag = "[setup_gemini_dr] ";

void say(const std::string& msg, const char* level = "INFO") { core::log(kTag + msg, level); }

std::string lower(std::string_view s) { return core::to_lower_ascii(s); }

// A null answer becomes "", which callers read as "nothing was clicked" or "nothing could be
// read".
std::string text_of(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::plain_form(v);
}

// A non-object or a missing key yields null instead of throwing, so an empty or odd script answer
// can be queried without checks.
Record field(const Record& r, const char* key) {
  if (!r.is_object()) return Record();
  auto it = r.find(key);
  return it == r.end() ? Record() : *it;
}

// Accepts a real boolean true and nothing else: a missing key, 1 or "true" all count as false.
bool flag(const Record& r, const char* key) {
  Record v = field(r, key);
  return v.is_boolean() && v.get<bool>();
}

// An absent bound reaches the script as null, so the key is present in the argument either way.
Record opt_number(const std::optional<double>& v) { return v ? Record(*v) : Record(); }

asio::awaitable<void> escape(cdp::PagePtr page) { co_await page->keyboard().press("Escape"); }

// Presses Escape; a failure is dropped (a cancellation passes).
asio::awaitable<void> escape_quietly(cdp::PagePtr page) {
  try {
    co_await escape(page);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// The working values of one model pick.
struct Pick {
  cdp::PagePtr page;
  GeminiProbe probe;
  std::string family;
  // An array even when the policy has no reject terms; it is then empty, not null.
  Record reject;
  // Text of the clicked row, passed back to the hover script when the menu has to be reopened.
  std::string picked;
  bool tl_opened = false;
  // Set when the thinking item was clicked straight from the menu without a submenu; it suppresses
  // the final "submenu not found" warning.
  bool gem_ext_confirmed = false;
  // Result of the latest mode-button read, not of a click; this is what ends up in
  // _P2_THINKING_STATE.
  bool ext_ok = false;
  std::string mode_now;
};

// The script is taken by reference and the coroutine starts when awaited, so await the call in the
// same expression or keep the string alive until it finishes.
asio::awaitable<Record> eval(cdp::PagePtr page, const std::string& script) {
  co_return co_await browser::eval_script(std::move(page), script);
}
asio::awaitable<Record> eval(cdp::PagePtr page, const std::string& script, Record arg) {
  co_return co_await browser::eval_script(std::move(page), script, std::move(arg));
}

// Reads the ranking, again up to twice 0.4 s apart while no open menu holds a qualifying row
// (a menu that mounts late).
asio::awaitable<Record> rank_rows(std::shared_ptr<Pick> p, std::optional<double> pin, std::optional<double> below,
                                  std::string trigger) {
  Record rec = Record::object();
  for (int read = 0; read < 3; ++read) {
    if (read > 0) co_await core::sleep_for(400ms);
    bool raised = false;
    try {
      Record arg = Record::object();
      arg["below"] = opt_number(below);
      // The script ranks and clicks in one go, so a "clicked" answer means the row has already
      // been pressed and must not be asked for again.
      arg["doClick"] = true;
      arg["pin"] = opt_number(pin);
      arg["fam"] = p->family;
      arg["reject"] = p->reject;
      arg["triggerText"] = trigger;
      rec = co_await eval(p->page, gm::_GEMINI_FLASH_RANK_JS, std::move(arg));
    } catch (...) {
      say("model-pick: ranker eval errored (" + browser::ordinary_failure_text() + ")", "WARN");
      raised = true;
    }
    // An error ends the reads at once, without a further try; the empty object has no "clicked"
    // flag, so the caller handles it as a miss.
    if (raised) co_return Record::object();
    if (flag(rec, "clicked")) co_return rec;
  }
  // After three misses the last answer is returned as it is, and the caller tests "clicked" again.
  co_return rec;
}

// The thinking level, once the model row was clicked.
asio::awaitable<void> set_thinking_level(std::shared_ptr<Pick> p) {
  // The reference stays valid across the awaits because this coroutine holds its own share of the
  // Pick.
  const std::string& w = p->probe.think;
  p->gem_ext_confirmed = false;
  // Comparing with true makes null or any other answer count as "not opened".
  p->tl_opened = co_await eval(p->page, gm::_GEMINI_CLICK_TL_JS) == true;
  if (!p->tl_opened) {
    std::string direct = text_of(co_await eval(p->page, gm::_GEMINI_CLICK_DIRECT_EXT_JS, Record(w)));
    if (!direct.empty()) {
      p->gem_ext_confirmed = true;
      say("model-pick: direct " + w + " item clicked ('" + direct +
          "') — no Thinking-level submenu on this menu variant");
    } else {
      // The snapshot comes before the reopen, so the log shows the menu in which both lookups
      // missed.
      co_await _dump_thinking_menu(p->probe, "first-miss");
      (void)co_await eval(p->page, gm::_GEMINI_REOPEN_JS);
      co_await core::sleep_for(600ms);
      // Hovers the row picked earlier before the second try at the submenu; the extra wait is
      // spent only when the script reports a hovered row.
      std::string hovered = text_of(co_await eval(p->page, gm::_GEMINI_HOVER_PICKED_ROW_JS, Record(p->picked)));
      if (!hovered.empty()) co_await core::sleep_for(500ms);
      p->tl_opened = co_await eval(p->page, gm::_GEMINI_CLICK_TL_JS) == true;
      if (!p->tl_opened) {
        // Both routes are tried again after the reopen, in the same order: submenu first, then the
        // direct item.
        direct = text_of(co_await eval(p->page, gm::_GEMINI_CLICK_DIRECT_EXT_JS, Record(w)));
        if (!direct.empty()) {
          p->gem_ext_confirmed = true;
          say("model-pick: direct " + w + " item clicked after reopen+hover ('" + direct + "')");
        }
      }
    }
  }
  // Reached from the first or the second opening of the submenu. A missing option only warns here,
  // because verify_thinking reads the button and retries.
  if (p->tl_opened) {
    co_await core::sleep_for(600ms);
    std::string ext = text_of(co_await eval(p->page, gm::_GEMINI_CLICK_EXT_RADIO_JS, Record(w)));
    co_await core::sleep_for(500ms);
    if (!ext.empty()) {
      say("model-pick: Thinking level -> " + w + " ('" + ext + "')");
    } else {
      co_await _dump_thinking_menu(p->probe, "extended-option-miss");
      say("model-pick: '" + w + "' option not found — leaving default thinking level", "WARN");
    }
  } else if (!p->gem_ext_confirmed) {
    co_await _dump_thinking_menu(p->probe, "final-miss");
    say("model-pick: 'Thinking level' submenu not found — leaving default thinking level", "WARN");
  }
}

// One retry's clicks; what they answer is not looked at beyond the Thinking level row.
asio::awaitable<void> retry_clicks(std::shared_ptr<Pick> p) {
  // Escape dismisses a menu left by the previous attempt, so the reopen starts from a closed one.
  // An error here or later leaves this coroutine and is logged by verify_thinking for that retry.
  co_await escape(p->page);
  co_await core::sleep_for(300ms);
  (void)co_await eval(p->page, gm::_GEMINI_REOPEN_JS);
  co_await core::sleep_for(600ms);
  (void)co_await eval(p->page, gm::_GEMINI_HOVER_PICKED_ROW_JS, Record(p->picked));
  co_await core::sleep_for(500ms);
  const bool tl = co_await eval(p->page, gm::_GEMINI_CLICK_TL_JS) == true;
  if (tl) {
    co_await core::sleep_for(600ms);
    (void)co_await eval(p->page, gm::_GEMINI_CLICK_EXT_RADIO_JS, Record(p->probe.think));
  } else {
    (void)co_await eval(p->page, gm::_GEMINI_CLICK_DIRECT_EXT_JS, Record(p->probe.think));
  }
  co_await core::sleep_for(600ms);
}

// Trusts what the mode button shows, not what the clicks reported. With the default of 3 there are
// at most four reads: one at the start and one after each retry. Running out of retries only
// warns, and the pick still counts.
asio::awaitable<void> verify_thinking(std::shared_ptr<Pick> p) {
  auto [ok, mode] = co_await _mode_shows_extended(p->probe);
  p->ext_ok = ok;
  p->mode_now = mode;
  if (p->ext_ok) {
    say("model-pick verify: mode button shows Extended ('" + core::cut_chars(p->mode_now, 40) + "')");
    co_return;
  }
  // Zero or a negative count skips the loop and goes straight to the exhausted branch, so a
  // setting of 0 means one read and no retry.
  const long long n = _gemini_extended_tries();
  for (long long i = 1; i <= n; ++i) {
    say("model-pick verify: Extended NOT stuck (mode reads '" + core::cut_chars(p->mode_now, 40) + "') — retry " +
            std::to_string(i) + "/" + std::to_string(n),
        "WARN");
    try {
      co_await retry_clicks(p);
    } catch (...) {
      say("model-pick verify: retry " + std::to_string(i) + " click errored (" + browser::ordinary_failure_text() + ")",
          "WARN");
    }
    // Read again even when the clicks failed, since an earlier click of the same retry may have
    // taken effect.
    auto [ok2, mode2] = co_await _mode_shows_extended(p->probe);
    p->ext_ok = ok2;
    p->mode_now = mode2;
    if (p->ext_ok) {
      say("model-pick verify: mode button shows Extended after retry " + std::to_string(i) + " ('" +
          core::cut_chars(p->mode_now, 40) + "')");
      break;
    }
  }
  if (!p->ext_ok) {
    co_await _dump_thinking_menu(p->probe, "extended-retry-exhausted");
    say("model-pick verify: Extended still NOT selected after " + std::to_string(n) + " retries (mode reads '" +
            core::cut_chars(p->mode_now, 40) +
            "') — proceeding on the default thinking level (DR still runs; NOT Flash Extended)",
        "WARN");
  }
}

// The final trigger check; any error ends it silently.
asio::awaitable<void> trigger_check(std::shared_ptr<Pick> p) {
  try {
    const std::string raw = text_of(co_await eval(p->page, gm::_GEMINI_READ_TRIGGER_JS));
    const std::string lc = lower(raw);
    const std::string shown = "'" + core::cut_chars(raw, 40) + "'";
    // The outcome is only logged. With family "flash" and word "extended", a trigger reading
    // "Flash Extended" takes the first branch, "Pro" the second and "Flash" the third.
    if (lc.find(p->probe.think) != std::string::npos) {
      say("model-pick verify: trigger now reads " + shown + " (" + p->family + " " + p->probe.think + " ✓)");
    } else if (lc.find(p->family) == std::string::npos) {
      say("model-pick verify: trigger does NOT show " + p->family + " (reads " + shown + ") — pick may not have taken",
          "WARN");
    } else {
      say("model-pick verify: trigger reads " + shown + " (" + p->family + " selected, " + p->probe.think +
              " NOT active)",
          "WARN");
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// Returns true once a family row was clicked, whether or not the thinking level stuck. The order
// matters: the ranking needs the open menu, and the thinking steps need the picked row's text.
asio::awaitable<bool> pick_steps(cdp::PagePtr page, std::optional<double> pin, std::optional<double> below) {
  if (co_await eval(page, gm::_GEMINI_OPEN_MENU_JS) != true) {
    say("model-pick: dropdown button not found — skipping Flash selection");
    co_return false;
  }
  co_await core::sleep_for(800ms);
  auto p = std::make_shared<Pick>();
  p->page = page;
  const ModelPolicy& policy = p2_policy();
  p->family = policy.p2_family("gemini");
  // Keeps the family non-empty, as the ranking, the log lines and the trigger check all use it as
  // a search word.
  if (p->family.empty()) p->family = "flash";
  auto reject = policy.reject_terms("gemini");
  p->reject = Record::array();
  if (reject)
    for (const auto& t : *reject) p->reject.push_back(t);
  p->probe = GeminiProbe{page, gm::_GEMINI_MENU_DUMP_JS, gm::_GEMINI_READ_MODE_JS,
                         _gemini_thinking_word(policy.p2_labels("gemini"))};

  std::string trigger;
  // The trigger text is just one input to the ranking, so a failed read passes "" on instead of
  // ending the pick.
  try {
    trigger = text_of(co_await eval(page, gm::_GEMINI_TRIGGER_TEXT_JS, Record(p->family)));
  } catch (...) {
    (void)browser::ordinary_failure_text();
    trigger.clear();
  }
  Record rec = co_await rank_rows(p, pin, below, trigger);
  // A clicked answer without a row text also counts as a miss, because the later hover needs that
  // text.
  p->picked = flag(rec, "clicked") ? text_of(field(rec, "pick")) : "";
  if (p->picked.empty()) {
    say("model-pick: no '" + p->family + "' row found in the dropdown (pin=" + core::plain_form(opt_number(pin)) +
            " below=" + core::plain_form(opt_number(below)) + ") — closing menu",
        "WARN");
    // Closes the menu before returning, as setup_steps carries on with the same page and opens
    // other menus.
    co_await escape_quietly(page);
    co_return false;
  }
  co_await core::sleep_for(600ms);
  Record version = field(rec, "version");
  say("model-pick OK: clicked the highest '" + p->family + "' offered — '" + p->picked + "' (v" +
      core::plain_form(version) + ")");
  // A version that is not a number is stored as an empty optional. The entry then exists without a
  // value, unlike the erased entry of a pick that found no row.
  _P2_PICKED_VERSION["gemini"] = version.is_number() ? std::optional<double>(version.get<double>()) : std::nullopt;

  co_await set_thinking_level(p);
  co_await verify_thinking(p);
  // Written after the retries, so it holds the last reading and not the first.
  _P2_THINKING_STATE["gemini"] = Record{{"thinking", p->ext_ok}};
  co_await escape_quietly(page);
  co_await trigger_check(p);
  co_return true;
}

}  // namespace

// For example, " Extended " gives "extended", while "high-2" is refused for its hyphen and falls
// back to "extended". The result is never empty, which matters because searching for an empty word
// would match any text.
std::string _gemini_thinking_word(const std::optional<Record>& labels) {
  Record t = labels && labels->is_object() ? field(*labels, "thinking") : Record();
  std::string w = t.is_string() ? lower(core::strip(t.get<std::string>())) : "";
  bool ok = !w.empty();
  // The unsigned type keeps the character tests defined for bytes above 127.
  for (unsigned char c : w)
    if (!(std::islower(c) || std::isdigit(c) || c == ' ')) ok = false;
  return ok ? w : "extended";
}

long long _gemini_extended_tries() {
  const char* raw = std::getenv("VX_GEMINI_EXTENDED_TRIES");
  // An unset variable takes the same path as the text "3".
  std::string s = core::strip(raw ? raw : "3");
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Catches an empty value and a lone sign, neither of which has a digit to parse.
  if (i == s.size()) return 3;
  // Checks the whole tail before parsing, because strtoll would accept "3x" as 3 and "1.5" as 1;
  // "-2" passes and gives -2.
  for (size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return 3;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a new one.
  errno = 0;
  long long n = std::strtoll(s.c_str(), nullptr, 10);
  return errno == ERANGE ? 3 : n;
}

asio::awaitable<void> _dump_thinking_menu(GeminiProbe probe, std::string tag) {
  std::string text;
  try {
    Record r = co_await browser::eval_script(probe.page, probe.menu_dump_js);
    text = core::cut_chars(core::dumps(r), 1200);
  } catch (...) {
    // A failed read becomes the logged text, so a diagnostic dump does not stop the pick; a
    // cancellation still gets out.
    text = "dump-failed: " + browser::ordinary_failure_text();
  }
  core::log(kTag + "thinking-menu snapshot (" + tag + "): " + text, "DEBUG");
}

asio::awaitable<std::pair<bool, std::string>> _mode_shows_extended(GeminiProbe probe) {
  std::string reading;
  try {
    reading = text_of(co_await browser::eval_script(probe.page, probe.read_mode_js));
  } catch (...) {
    (void)browser::ordinary_failure_text();
    reading.clear();
  }
  // A substring match without regard to ASCII case: "Flash Extended" contains "extended". An
  // unreadable button gives "", which cannot match since the word is never empty.
  const bool shows = lower(reading).find(probe.think) != std::string::npos;
  co_return std::make_pair(shows, reading);
}

asio::awaitable<bool> _gemini_select_flash_model(cdp::PagePtr page, std::optional<double> pin_model,
                                                 std::optional<double> step_below) {
  // Erased before anything can fail, so a missed pick does not leave the version of an earlier run
  // behind.
  _P2_PICKED_VERSION.erase("gemini");
  bool ok = false;
  try {
    ok = co_await pick_steps(page, pin_model, step_below);
  } catch (...) {
    say("model-pick exception: " + browser::ordinary_failure_text(), "WARN");
    ok = false;
  }
  co_return ok;
}

// --- the Deep Research switch --------------------------------------------------------------

namespace {

// Step 1: the "+" menu; true once a candidate opened a menu.
asio::awaitable<bool> open_plus_menu(cdp::PagePtr page) {
  // The script marks the candidate buttons and answers how many there are; they are then clicked
  // by index, from 0 up. A non-number answer means no candidates.
  Record n = co_await eval(page, gm::_GEMINI_STAMP_PLUS_JS);
  const long long count = n.is_number() ? n.get<long long>() : 0;
  bool opened = false;
  for (long long i = 0; i < count; ++i) {
    // Taken before the click, so that a menu already on show is not mistaken for one this
    // candidate opened.
    Record before = co_await eval(page, gm::_GEMINI_COUNT_VISIBLE_MENUS_JS);
    if (co_await eval(page, gm::_GEMINI_CLICK_PLUS_CAND_JS, Record(i)) != true) continue;
    co_await core::sleep_for(700ms);
    if (co_await eval(page, gm::_GEMINI_MENU_OPENED_JS, before) == true) {
      opened = true;
      break;
    }
    // The click opened no new menu, so Escape clears whatever else it may have brought up before
    // the next candidate. A failure here does not stop the search.
    try {
      co_await escape(page);
      co_await core::sleep_for(200ms);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  // Removes the marks after a hit as well as after a full miss; failing to do so does not change
  // the result.
  try {
    (void)co_await eval(page, gm::_GEMINI_UNSTAMP_PLUS_JS);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return opened;
}

// Step 4: one model-dropdown selector; true when Deep Research was clicked.
asio::awaitable<bool> dropdown_path(cdp::PagePtr page, std::string sel) {
  bool clicked = false;
  try {
    auto el = co_await page->query_selector(sel);
    // A selector that matches nothing is a normal miss and returns without a log line.
    if (!el) co_return false;
    co_await el->click();
    co_await core::sleep_for(800ms);
    say("Step 4 (legacy): opened " + sel);
    if (co_await eval(page, gm::_GEMINI_DROPDOWN_ITEM_JS) == true) {
      say("Step 4 OK (legacy): DR selected via " + sel + " dropdown");
      clicked = true;
    } else {
      say("Step 4 " + sel + ": dropdown opened but DR option absent", "WARN");
    }
  } catch (...) {
    // An error is logged and answered as false, so the caller can still try the next selector.
    say("Step 4 " + sel + " errored: " + browser::ordinary_failure_text(), "WARN");
  }
  co_return clicked;
}

asio::awaitable<bool> setup_steps(cdp::PagePtr page, std::optional<double> pin, std::optional<double> below) {
  co_await core::sleep_for(2s);
  // The result goes to the log and the observer but does not gate the steps below, so Deep
  // Research is still attempted on whatever model is active.
  const bool picked = co_await _gemini_select_flash_model(page, pin, below);
  if (_mendrel_is_enabled()) co_await _mendrel_shadow_observe(page, "gemini.select_model", picked);
  co_await core::sleep_for(500ms);
  // Set by the first path that clicks Deep Research; each later path is skipped once it is true.
  // It records a click, not an active state, which the verification settles.
  bool direct_clicked = false;

  // Step 1: the "+" menu (current layout), then More tools (older "+" layout).
  if (co_await open_plus_menu(page)) {
    co_await core::sleep_for(800ms);
    say("Step 1 (current UI): opened + menu");
    // The top-level item is looked for before More tools, so the submenu is opened only when the
    // item is absent.
    if (co_await eval(page, gm::_GEMINI_DR_ITEM_JS) == true) {
      direct_clicked = true;
      say("Step 1 OK (current UI): + → Deep Research (top-level)");
    } else if (co_await eval(page, gm::_GEMINI_MORE_TOOLS_JS) == true) {
      co_await core::sleep_for(800ms);
      say("Step 1b (older UI): opened More tools submenu");
      if (co_await eval(page, gm::_GEMINI_DR_ITEM_JS) == true) {
        direct_clicked = true;
        say("Step 1b OK (older UI): + → More tools → Deep Research");
      } else {
        say("Step 1b (older UI): More tools submenu missing Deep Research — falling back", "WARN");
      }
    } else {
      say("Step 1 (current UI): no Deep Research top-level AND no More tools — falling back");
    }
  } else {
    say("Step 1 (current UI): no + candidate opened a menu — trying legacy paths");
  }

  // Step 2: the Tools menu (older layout).
  if (!direct_clicked) {
    // Also reached when the "+" menu opened but held no Deep Research item.
    const bool tools = co_await eval(page, gm::_GEMINI_TOOLS_BUTTON_JS) == true;
    if (tools) {
      co_await core::sleep_for(800ms);
      say("Step 2 (legacy): opened Tools menu");
      if (co_await eval(page, gm::_GEMINI_DR_ITEM_JS) == true) {
        direct_clicked = true;
        say("Step 2 OK (legacy): Tools → Deep Research");
      }
    }
  }
  // Step 3: the pill in the composer.
  if (!direct_clicked) {
    const bool pill = co_await eval(page, gm::_GEMINI_DIRECT_PILL_JS) == true;
    if (pill) {
      direct_clicked = true;
      say("Step 3 OK (legacy): clicked DR pill directly in composer");
    }
  }
  // Step 4: the model dropdown.
  if (!direct_clicked) {
    // The selectors are tried in this order and the loop stops at the first that leads to a Deep
    // Research click.
    for (const char* sel : {R"(button[aria-label*="model"])", R"(button[data-test-id*="model"])"}) {
      if (co_await dropdown_path(page, sel)) {
        direct_clicked = true;
        break;
      }
    }
  }
  if (!direct_clicked) {
    say("FAIL: + menu, Tools menu, direct pill, and model-dropdown fallbacks all missed DR — selectors rotated",
        "WARN");
    co_return false;
  }

  // Verification, with one arming click for a pill that shows under the chat placeholder.
  co_await core::sleep_for(1500ms);
  Record st = co_await eval(page, gm::_GEMINI_DR_STATE_JS);
  // The arming click needs all four conditions. An already pressed pill or a research placeholder
  // rules it out, since a further click could switch the mode off again.
  if (flag(st, "pillVisible") && flag(st, "placeholderChat") && !flag(st, "placeholderResearch") &&
      !flag(st, "pressed")) {
    say("Verify: composer in chat mode ('Ask Gemini') with DR pill present — clicking pill to arm Deep Research");
    try {
      (void)co_await eval(page, gm::_GEMINI_ARM_PILL_JS);
      co_await core::sleep_for(1200ms);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    // The first state predates the arming click, so it is read afresh; this also happens when that
    // click failed.
    st = co_await eval(page, gm::_GEMINI_DR_STATE_JS);
  }
  const std::string placeholder = "'" + text_of(field(st, "placeholder")) + "'";
  // Either signal is enough: a pressed pill passes even under the chat placeholder, while a pill
  // that is merely visible fails.
  if (!(flag(st, "placeholderResearch") || flag(st, "pressed"))) {
    // Guards the dump alone, so trouble in building the log text does not replace the plain false
    // below.
    try {
      say("Verify FAIL: DR not active — dump " + core::dumps(st));
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    say("Verify FAIL: DR pill visible but NOT active (placeholder=" + placeholder + " pillCls='" +
            text_of(field(st, "pillCls")) + "') — returning False so CUA fallback retries",
        "WARN");
    co_return false;
  }
  say("Verify OK: DR active (placeholder=" + placeholder + ", pressed=" + (flag(st, "pressed") ? "True" : "False") +
      ")");
  co_return true;
}

// Adapts the set-up to the table's page-only signature: no pinned version and no upper bound.
asio::awaitable<bool> gemini_entry(cdp::PagePtr page) {
  co_return co_await setup_gemini_dr(std::move(page), std::nullopt, std::nullopt);
}

}  // namespace

// Last guard for errors from the Deep Research steps: they are logged and reported as false, the
// same answer as a set-up that could not be verified.
asio::awaitable<bool> setup_gemini_dr(cdp::PagePtr page, std::optional<double> pin_model,
                                      std::optional<double> step_below) {
  bool ok = false;
  try {
    ok = co_await setup_steps(page, pin_model, step_below);
  } catch (...) {
    say("exception: " + browser::ordinary_failure_text(), "WARN");
    ok = false;
  }
  co_return ok;
}

// Must run before the set-up table is asked for "gemini", as the entry is added by this call.
void _register_gemini_setup() {
  register_setup_entry("gemini", [](cdp::PagePtr page) { return gemini_entry(std::move(page)); });
}

}  // namespace zv::phases
