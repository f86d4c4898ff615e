/*
 * Prepares a Claude chat for a research run by driving the page: composer on Chat, the right model
 * family, effort and Thinking, then the Research tool. The steps run in a fixed order over one
 * shared state record, in which the trigger read decides whether the model popover must be opened
 * at all and whether a row is picked or the current model kept. A missed effort or Thinking
 * setting only warns, while a missing model or Research tool makes the result false. At the end
 * the confirmed settings and the model version go into tables that outlive the call.
 */
#include "phases/setup/claude.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "browser/browser.hpp"
#include "browser/claude/effort_rows.hpp"
#include "browser/claude/setup_scripts.hpp"
#include "browser/page_script.hpp"
#include "browser/real_click.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/claude_effort.hpp"

namespace zv::phases {

namespace cl = browser::claude;
using namespace std::chrono_literals;

// Label matching is case-sensitive here, which is why "tools menu" and "Tools menu" are separate
// entries. open_tools tries them in order and stops at the first that takes a click.
const std::vector<std::string> _CLAUDE_TOOLS_MENU_SELECTORS = {
    R"(button[aria-label="Open tools menu"])",
    R"(button[aria-label*="tools menu"])",
    R"(button[aria-label*="Tools menu"])",
    R"(button[data-testid*="tools"])",
    R"(button[aria-label*="attach"])",
    R"(button[aria-haspopup="menu"][aria-label*="tools"])",
};

const std::vector<std::string> _CLAUDE_COMPOSER_INPUT_SELECTORS = {
    R"(div[contenteditable="true"])",
    R"([contenteditable="true"][aria-label*="message"])",  // never the Send button's label
    R"(.ProseMirror)",
};

// Lives as long as the process, so a directory that cannot be written is reported once and not on
// every set-up.
bool _PROBE_STAMP_WARNED = false;

void _reset_probe_stamp_warned_for_tests() { _PROBE_STAMP_WARNED = false; }

namespace {

const std::string kTag = "[setup_claude_dr] ";
// Written onto the Effort row by the page script and then used by _zv_real_click to find that row,
// so both uses must have the same value.
const std::string kEffortMark = "claude-effort";

void say(const std::string& msg, const char* level = "INFO") { core::log(kTag + msg, level); }

// Null becomes "", so callers can treat a script that answered nothing and one that answered an
// empty text alike.
std::string text_of(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::plain_form(v);
}

// Gives null for a missing key and also for a record that is not an object, so results can be read
// without first checking whether the script answered at all.
Record field(const Record& r, const char* key) {
  if (!r.is_object()) return Record();
  auto it = r.find(key);
  return it == r.end() ? Record() : *it;
}

// Text is not parsed: 4.5 is a version, "4.5" is none.
std::optional<double> number_of(const Record& v) {
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  return std::nullopt;
}

// An absent bound reaches the page script as an explicit null, not as a missing key.
Record opt_number(const std::optional<double>& v) { return v ? Record(*v) : Record(); }

// A version as the lines print it: None, a whole number without its ".0", others as Python
// prints a float.
std::string ver_text(const std::optional<double>& v) {
  if (!v) return "None";
  // The finite and size tests come before the cast because converting a NaN, an infinity or a
  // value too large for long long is undefined. So 4.0 prints as "4", while 4.5 goes to
  // float_text.
  if (std::isfinite(*v) && *v == std::floor(*v) && std::fabs(*v) < 1e15)
    return std::to_string(static_cast<long long>(*v));
  return core::float_text(*v);
}

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "None"; }

// The script is held by reference across the suspension, so the call must be awaited at once, as
// the callers here do; storing the awaitable for later could leave the reference dangling.
asio::awaitable<Record> eval(cdp::PagePtr page, const std::string& script) {
  co_return co_await browser::eval_script(std::move(page), script);
}
asio::awaitable<Record> eval(cdp::PagePtr page, const std::string& script, Record arg) {
  co_return co_await browser::eval_script(std::move(page), script, std::move(arg));
}

asio::awaitable<void> escape(cdp::PagePtr page) { co_await page->keyboard().press("Escape"); }

// The working values of one call; the model steps set them and the effort, tools and record
// steps read them.
struct ClaudeSetupState {
  cdp::PagePtr page;
  // Setting either this or step_below forces a row to be picked, even when the trigger already
  // shows the wanted family.
  std::optional<double> pin_model;
  std::optional<double> step_below;
  bool allow_probe = false;

  // The policy, read once after the segment step.
  std::string family;
  std::optional<std::string> effort_word;  // the effort the trigger shows when it is set
  bool wants_thinking = false;

  // The trigger read.
  std::optional<double> model_trigger_ver;
  // Stays false when the trigger script answers with a bare number, as do trigger_has_family and
  // the trigger text; the popover is then opened.
  bool trigger_effort_ok = false;
  bool trigger_has_family = false;
  std::string trigger_text;
  bool model_ok = false;

  // The model steps.
  bool probe_due = false;
  bool skip_popover = false;
  bool dropdown_clicked = false;
  // The label of the clicked row, or a made-up text when the current model is kept. It must be
  // non-empty for the call to succeed, whatever family the policy names.
  std::optional<std::string> opus_selected;
  // Set only from a row that was clicked; a kept model leaves it empty and gets its version
  // elsewhere in final_record.
  std::optional<double> picked_version;
  // Once true, the effort read off the trigger no longer counts, because it was read under the
  // previous model.
  bool model_changed = false;
  bool effort_confirmed = false;
  bool thinking_confirmed = false;
  // Whether the look for a newer model really saw rows; stamp_probe passes it on with the
  // timestamp.
  bool probe_saw_menu = false;
  Record pick_args;

  // The tools menu and the Research tool.
  bool tools_opened = false;
  std::optional<std::string> tools_sel_used;
  bool research_enabled = false;
};
using State = std::shared_ptr<ClaudeSetupState>;

// The composer's Chat segment; best effort, never raises an ordinary failure.
asio::awaitable<void> chat_segment(State s) {
  try {
    const std::string first = text_of(co_await eval(s->page, cl::_CLAUDE_ENSURE_CHAT_JS));
    // After a click the segment is read back, and one more attempt is made if it is not "chat".
    // The last read only chooses the log level: the set-up goes on either way.
    if (first == "clicked-chat") {
      co_await core::sleep_for(1200ms);
      std::string now = text_of(co_await eval(s->page, cl::_CLAUDE_VERIFY_CHAT_JS));
      if (now != "chat") {
        (void)co_await eval(s->page, cl::_CLAUDE_ENSURE_CHAT_JS);
        co_await core::sleep_for(1200ms);
        now = text_of(co_await eval(s->page, cl::_CLAUDE_VERIFY_CHAT_JS));
      }
      say("Step 0: switched composer Cowork→Chat (now=" + now + ")", now == "chat" ? "INFO" : "WARN");
    } else if (first == "already-chat") {
      say("Step 0 OK: composer already on Chat");
    } else {
      say("Step 0: no Chat/Cowork toggle present (older UI) — nothing to switch");
    }
  } catch (...) {
    say("Step 0: Chat-tab guard errored (non-fatal, CUA validate will catch a wrong mode): " +
            browser::ordinary_failure_text(),
        "WARN");
  }
}

// The policy values and the trigger read; no guard (an error ends the whole call).
asio::awaitable<void> read_policy_and_trigger(State s) {
  const ModelPolicy& policy = p2_policy();
  s->family = policy.p2_family("claude");
  // An empty family would leave the row search and the trigger test with nothing to match.
  if (s->family.empty()) s->family = "opus";
  // With no labels for Claude, the effort word stays unset and Thinking is not asked for.
  const std::optional<Record> labels = policy.p2_labels("claude");
  const Record effort = labels ? field(*labels, "effort") : Record();
  if (effort.is_string()) s->effort_word = effort.get<std::string>();
  s->wants_thinking = labels && core::truthy(field(*labels, "thinking"));

  Record arg = Record::object();
  arg["effortWord"] = s->effort_word ? Record(*s->effort_word) : Record();
  arg["fam"] = s->family;
  const Record read = co_await eval(s->page, cl::_CLAUDE_TRIGGER_READ_JS, std::move(arg));
  // The script may answer with an object or with a bare version number. The number alone says
  // nothing about the family, so model_ok ends up false and a row is picked.
  if (read.is_object()) {
    s->model_trigger_ver = number_of(field(read, "ver"));
    s->trigger_effort_ok = core::truthy(field(read, "effort"));
    s->trigger_has_family = core::truthy(field(read, "fam"));
    s->trigger_text = text_of(field(read, "trigger_text"));
  } else {
    s->model_trigger_ver = number_of(read);
  }
  // A kept model needs the family on the trigger and no step-back request. With a pin of 4.5 this
  // is false even if the trigger shows 4.5.
  s->model_ok = !s->pin_model && !s->step_below && s->trigger_has_family;
}

// The bounds are parameters and not read from the state, because probe_newer pins the version it
// has just found, with no upper bound.
Record pick_args(const State& s, const std::optional<double>& pin, const std::optional<double>& below) {
  Record arg = Record::object();
  arg["pin"] = opt_number(pin);
  arg["below"] = opt_number(below);
  arg["fam"] = s->family;
  arg["triggerText"] = s->trigger_text;
  return arg;
}

// Picks the highest family row (the model is not kept): true when one was clicked. On a miss
// the popover is closed.
asio::awaitable<bool> pick_row(State s) {
  try {
    // Waits for the rows to mount: eight tries 400 ms apart, about 3.2 s. The script clicks as
    // well as looks, so the loop must stop at the first hit or it would click again.
    for (int poll = 0; poll < 8; ++poll) {
      const Record r = co_await eval(s->page, cl::_CLAUDE_PICK_OPUS_JS, s->pick_args);
      if (core::truthy(r)) {
        s->opus_selected = text_of(field(r, "label"));
        s->picked_version = number_of(field(r, "version"));
        s->model_changed = true;
        break;
      }
      co_await core::sleep_for(400ms);
    }
  } catch (...) {
    say("Step 1B poll errored (" + browser::ordinary_failure_text() + ") — dismissing popover", "WARN");
    s->opus_selected.reset();
  }
  // An empty label counts as a miss, in line with final_record, which also demands a non-empty
  // selection.
  if (s->opus_selected && !s->opus_selected->empty()) {
    say("Step 1B OK: selected " + core::quoted_form(*s->opus_selected) + " (v" + ver_text(s->picked_version) + ")");
    co_await core::sleep_for(600ms);
    co_return true;
  }
  say("Step 1B FAIL: no '" + s->family + "' option found in the popover after polling (pin=" +
          ver_text(s->pin_model) + " below=" + ver_text(s->step_below) +
          ") — rollout/A-B difference, or the family was renamed?",
      "WARN");
  // The result is already false, so a failed Escape is ignored.
  try {
    co_await escape(s->page);
    co_await core::sleep_for(300ms);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return false;
}

// The look for a newer model on the open popover of a kept one; never raises an ordinary
// failure (the kept model stays).
asio::awaitable<void> probe_newer(State s) {
  std::string error_type;
  bool errored = false;
  try {
    Record last;
    Record fam = Record::object();
    fam["fam"] = s->family;
    // Stops early only when the menu is mounted and has at least one row, since an empty menu may
    // still be filling. Without that, it gives up after three reads, about 1.2 s.
    for (int poll = 0; poll < 3; ++poll) {
      last = co_await eval(s->page, cl::_CLAUDE_PROBE_OPUS_JS, fam);
      if (field(last, "menu") == true && core::truthy(field(last, "n"))) break;
      co_await core::sleep_for(400ms);
    }
    s->probe_saw_menu = field(last, "menu") == true && core::truthy(field(last, "n"));
    const std::optional<double> offered = number_of(field(last, "highest"));
    const std::optional<double> cur = s->model_trigger_ver;
    // The margin keeps floating-point noise from looking like an upgrade: at 4.5, an offered 4.5
    // is left alone and 4.6 is picked. If the current version is unknown, whatever is offered is
    // picked.
    if (offered && (!cur || *offered > *cur + 0.001)) {
      // The selection fields change only after a successful click, so a row that cannot be clicked
      // leaves the kept model's values in place.
      const Record r = co_await eval(s->page, cl::_CLAUDE_PICK_OPUS_JS, pick_args(s, offered, std::nullopt));
      if (core::truthy(r)) {
        s->opus_selected = text_of(field(r, "label"));
        s->picked_version = number_of(field(r, "version"));
        s->model_changed = true;
        say("Step 1B* UPGRADE: " + s->family + " " + ver_text(cur) + " → " + ver_text(offered) + " (" +
            core::quoted_form(*s->opus_selected) + ")");
        co_await core::sleep_for(600ms);
      } else {
        say("Step 1B*: " + s->family + " " + ver_text(offered) + " offered but not clickable — staying on " +
                ver_text(cur),
            "WARN");
      }
    } else if (!offered && !s->probe_saw_menu) {
      say("Step 1B*: model menu never mounted — cannot tell whether a newer " + s->family + " exists; keeping " +
              ver_text(cur),
          "WARN");
    } else if (offered) {
      say("Step 1B*: " + s->family + " " + ver_text(cur) + " is already the highest offered (" + ver_text(offered) +
          ") — no re-pick");
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
    // The exception is thrown again inside the handler to get at its type name, and the warning is
    // logged afterwards.
    errored = true;
    try {
      throw;
    } catch (const std::exception& e) {
      error_type = browser::_error_type_name(e);
    }
  }
  if (errored)
    say("Step 1B* upgrade probe errored (" + error_type + ") — keeping " + s->family + " " +
            ver_text(s->model_trigger_ver),
        "WARN");
}

// Effort on Max and the Thinking switch inside the open popover, then the popover closed.
// Misses only warn.
asio::awaitable<void> effort_and_thinking(State s) {
  // True only when the popover was opened for the model check and the trigger's reading still
  // holds. After an upgrade in probe_newer it is false, and the effort is set again for the new
  // model.
  const bool already_known = s->probe_due && s->trigger_effort_ok && !s->model_changed;
  if (already_known) {
    s->effort_confirmed = true;
    say("Step 1C SKIPPED: effort '" + opt_text(s->effort_word) +
        "' already read off the trigger — the popover is open only for the model check");
  }
  try {
    bool marked = false;
    if (!already_known) {
      Record arg = Record::object();
      arg["attr"] = std::string(browser::_ZV_CLICK_MARK);
      arg["value"] = kEffortMark;
      marked = core::truthy(co_await eval(s->page, cl::_CLAUDE_EFFORT_ROW_JS, std::move(arg)));
    }
    bool mounted = false;
    if (marked) {
      browser::RealClick press{.tag = "[setup_claude_dr]", .hover_first = true};
      const std::string how = co_await browser::_zv_real_click(s->page, kEffortMark, std::move(press));
      std::vector<std::string> rows;
      // Reads at once and then after each of seven waits of 250 ms. What counts is whether the
      // effort labels appear, not what the press reported: even an empty "how" does not stop the
      // reads.
      for (int read = 0; read < 8; ++read) {
        if (read > 0) co_await core::sleep_for(250ms);
        // Cleared on each turn so the check sees only the newest read, and the rows logged after a
        // miss are the last ones seen.
        rows.clear();
        try {
          const Record r = co_await eval(s->page, cl::_CLAUDE_SHORT_ROWS_JS);
          if (r.is_array())
            for (const auto& t : r)
              if (t.is_string()) rows.push_back(t.get<std::string>());
        } catch (...) {
          (void)browser::ordinary_failure_text();
          rows.clear();
        }
        if (_effort_labels_shown(rows)) {
          mounted = true;
          break;
        }
      }
      if (mounted) {
        say("Step 1C: Effort submenu opened via a " + (how.empty() ? std::string("failed") : how) + " press");
      } else {
        Record seen = Record::array();
        for (size_t i = 0; i < rows.size() && i < 10; ++i) seen.push_back(rows[i]);
        say("Step 1C WARN: the Effort row was pressed (" + (how.empty() ? std::string("no press landed") : how) +
                ") but no submenu mounted within 2s — visible short rows were " + core::json_text(seen),
            "WARN");
      }
    }
    if (!mounted) {
      if (!already_known)
        say("Step 1C WARN: Effort control not found (older UI / popover closed?) — CUA validate will fix", "WARN");
    } else {
      co_await core::sleep_for(500ms);
      // Thinking comes before the Max press because both controls are in this submenu and nothing
      // below would reopen it if that press closed it.
      if (s->wants_thinking) {
        const Record t = co_await eval(s->page, cl::_CLAUDE_THINKING_TOGGLE_JS);
        // Found is enough to confirm, whether the switch was just turned on or was on before.
        if (core::truthy(field(t, "found"))) {
          s->thinking_confirmed = true;
          say(std::string("Step 1D OK: Thinking ") +
              (core::truthy(field(t, "toggled")) ? "just enabled" : "already on"));
        } else {
          say("Step 1D WARN: 'Thinking' toggle not found in Effort submenu — UI moved/relabelled it", "WARN");
        }
      }
      co_await core::sleep_for(300ms);
      const Record m = co_await eval(s->page, cl::_CLAUDE_MAX_PICK_JS);
      if (core::truthy(m)) {
        s->effort_confirmed = true;
        say("Step 1C OK: Effort '" + text_of(m) + "'");
      } else {
        say("Step 1C WARN: 'Max' effort not found in submenu — CUA validate will fix", "WARN");
      }
    }
  } catch (...) {
    say("Step 1C/1D errored: " + browser::ordinary_failure_text(), "WARN");
  }
  // Outside the try above, so the popover is also closed after a miss or an error. Escape is
  // pressed twice because a submenu may be open on top of the popover, and the tools menu has to
  // be reached next.
  co_await core::sleep_for(300ms);
  try {
    co_await escape(s->page);
    co_await core::sleep_for(200ms);
    co_await escape(s->page);
    co_await core::sleep_for(300ms);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

// The stamp of a due model check; no guard (an error ends the whole call).
asio::awaitable<void> stamp_probe(State s) {
  // The callable and the flag are copied into the job, so the blocking work does not touch the
  // shared state while it runs away from the event loop.
  auto record = p2_policy().record_probe;
  const bool saw = s->probe_saw_menu;
  auto job = [record, saw] { return record("claude", saw); };
  const bool stored = co_await core::run_blocking(std::move(job));
  if (stored || _PROBE_STAMP_WARNED) co_return;
  _PROBE_STAMP_WARNED = true;
  say("could not record the model-check timestamp (" + p2_policy().overlay_path().string() +
          ") — the periodic check will be due again next run, so the model popover will keep opening. Check that "
          "the directory is writable.",
      "WARN");
}

// The tools menu: by selector, else the composer's "+".
asio::awaitable<void> open_tools(State s) {
  s->tools_opened = false;
  s->tools_sel_used.reset();
  // A selector that matches nothing and a click that fails both lead to the next one. The click
  // and its 600 ms wait share the guard, so the menu counts as open only after both.
  for (const auto& sel : _CLAUDE_TOOLS_MENU_SELECTORS) {
    try {
      auto el = co_await s->page->query_selector(sel);
      if (!el) continue;
      co_await el->click();
      co_await core::sleep_for(600ms);
      s->tools_opened = true;
      s->tools_sel_used = sel;
      break;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  if (!s->tools_opened) {
    try {
      const std::string label = text_of(co_await eval(s->page, cl::_CLAUDE_COMPOSER_PLUS_JS));
      // An empty or null label means that no "+" was found. A label of "Add" would be logged as
      // composer-plus[Add].
      if (!label.empty()) {
        co_await core::sleep_for(600ms);
        s->tools_opened = true;
        s->tools_sel_used = "composer-plus[" + label + "]";
      }
    } catch (...) {
      say("Step 3A '+' detector errored: " + browser::ordinary_failure_text(), "WARN");
    }
  }
  if (s->tools_opened) {
    say("Step 3A OK: opened tools menu via " + *s->tools_sel_used);
    co_return;
  }
  say("Step 3A FAIL: tools menu button not found — aria-labels rotated or language changed", "WARN");
  try {
    // Logged while the composer is still in the state that defeated the selectors. The set-up
    // continues, but without the menu research_tool cannot enable anything and the result will be
    // false.
    const Record dump = co_await eval(s->page, cl::_CLAUDE_COMPOSER_BUTTONS_JS);
    say("Step 3A composer-button dump (fix selector from this): " + core::json_text(dump), "WARN");
  } catch (...) {
    say("Step 3A composer-button dump failed: " + browser::ordinary_failure_text(), "WARN");
  }
}

// The Research tool; the toggle script has no guard (an error ends the whole call).
asio::awaitable<void> research_tool(State s) {
  s->research_enabled = false;
  if (s->tools_opened) {
    s->research_enabled = core::truthy(co_await eval(s->page, cl::_CLAUDE_RESEARCH_TOGGLE_JS));
    // Guarded separately from the toggle, so a failed Escape cannot undo a Research tool that was
    // already switched on.
    try {
      co_await core::sleep_for(400ms);
      co_await escape(s->page);
      co_await core::sleep_for(300ms);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  if (s->research_enabled)
    say("Step 3B OK: Research tool toggled on");
  else
    say("Step 3B: DOM Research toggle not found (selectors rotated) — CUA fallback will enable Research");
  // Runs whether or not Research was enabled: clicking the input moves the focus from the menus
  // back to the text field. One successful click is enough, and a miss is ignored.
  for (const auto& sel : _CLAUDE_COMPOSER_INPUT_SELECTORS) {
    try {
      auto el = co_await s->page->query_selector(sel);
      if (!el) continue;
      co_await el->click();
      break;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
}

// What the call confirmed, for agent start, and the result.
bool final_record(const State& s) {
  _P2_THINKING_STATE["claude"] = Record{{"effort", s->effort_confirmed}, {"thinking", s->thinking_confirmed}};
  std::optional<double> version;
  // The clicked row's own version comes first, then one parsed from the selection text, where 0
  // counts as none, and last the trigger's version for a kept model.
  if (s->picked_version) {
    version = s->picked_version;
  } else if (auto parsed = p2_policy().parse_family_version(s->opus_selected.value_or(""), s->family);
             parsed && *parsed != 0) {
    version = parsed;
  } else if (s->model_ok) {
    version = s->model_trigger_ver;
  }
  // Stored even when it is empty or the result is false. A return before this point leaves the
  // entry erased, as setup_claude_dr does at its start.
  _P2_PICKED_VERSION["claude"] = version;
  // Effort and Thinking are left out of the result and reach readers only through the state table
  // above.
  return s->opus_selected && !s->opus_selected->empty() && s->research_enabled;
}

asio::awaitable<bool> setup_steps(State s) {
  co_await core::sleep_for(2s);
  co_await chat_segment(s);
  co_await read_policy_and_trigger(s);

  if (s->pin_model || s->step_below)
    say("step-back: re-picking away from the model that failed (pin=" + ver_text(s->pin_model) +
        " below=" + ver_text(s->step_below) + ")");
  s->opus_selected.reset();
  s->picked_version.reset();
  s->model_changed = s->effort_confirmed = s->thinking_confirmed = false;
  // A kept model needs a selection text too, or final_record would report failure although nothing
  // was wrong with the model.
  if (s->model_ok) {
    s->opus_selected = s->family + " " + ver_text(s->model_trigger_ver) + " (trigger — not re-picked)";
    say("Step 1 OK: model already " + s->family + " v" + ver_text(s->model_trigger_ver) +
        " (trigger) — NOT re-picking");
  }

  // Without permission probe_due stays false and the policy is not asked. The question is put
  // through run_blocking to keep it off the event loop.
  if (s->allow_probe) {
    auto due = p2_policy().model_probe_due;
    auto job = [due] { return due("claude"); };
    s->probe_due = co_await core::run_blocking(std::move(job));
  }
  // The popover is skipped only if all four conditions hold. Thinking is one of them because the
  // trigger read gives version, effort and family but nothing about that switch.
  s->skip_popover = s->model_ok && s->trigger_effort_ok && !s->wants_thinking && !s->probe_due;
  if (s->skip_popover) {
    s->effort_confirmed = true;
    say("Step 1A SKIPPED: trigger already reads " + core::quoted_form(s->trigger_text) + " — family '" + s->family +
        "' and effort '" + opt_text(s->effort_word) + "' both confirmed without opening the popover");
    s->dropdown_clicked = false;
  } else {
    if (s->probe_due && s->model_ok && s->trigger_effort_ok)
      say("Step 1A: model+effort already confirmed off the trigger, but the periodic model-menu check is due — "
          "opening the popover once to look for a newer " +
          s->family);
    s->dropdown_clicked = core::truthy(co_await eval(s->page, cl::_CLAUDE_OPEN_POPOVER_JS, Record(s->family)));
  }

  if (s->dropdown_clicked) {
    say("Step 1A OK: opened model popover");
    co_await core::sleep_for(800ms);
    s->pick_args = pick_args(s, s->pin_model, s->step_below);
    // The two branches exclude each other: an unsettled model must be picked, a kept one is only
    // compared with what is on offer. The comparison runs whenever the popover is open, so a newer
    // model can be chosen even when no periodic check was due.
    if (!s->model_ok) {
      // A miss ends the call here, before the stamp, the tools menu and final_record.
      if (!co_await pick_row(s)) co_return false;
    } else {
      co_await probe_newer(s);
    }
    co_await effort_and_thinking(s);
  } else if (!s->skip_popover) {
    // With the family already on the trigger, an unopened popover costs only the effort and
    // Thinking settings. Without it the model is unknown, and the call stops.
    if (s->model_ok) {
      say("Step 1A WARN: couldn't open model popover — the trigger already reads '" + s->family +
              "' so the run is correct; CUA validate will confirm the quality knobs",
          "WARN");
    } else {
      say("Step 1A FAIL: model popover button not found — selector list likely stale", "WARN");
      co_return false;
    }
  }

  // Comes after the popover work so that probe_saw_menu has its final value; it stays false when
  // the popover did not open.
  if (s->probe_due) co_await stamp_probe(s);

  co_await open_tools(s);
  co_await research_tool(s);
  co_return final_record(s);
}

// Set-ups started through the table ask for no particular version and no periodic model check.
asio::awaitable<bool> claude_entry(cdp::PagePtr page) {
  co_return co_await setup_claude_dr(std::move(page), std::nullopt, std::nullopt, false);
}

}  // namespace

asio::awaitable<bool> setup_claude_dr(cdp::PagePtr page, std::optional<double> pin_model,
                                      std::optional<double> step_below, bool allow_probe) {
  // Erased before any step can fail, so a reader cannot take the version of an earlier call for
  // this one's.
  _P2_PICKED_VERSION.erase("claude");
  // Shared ownership lets each step coroutine hold the state in its own frame while all of them
  // write to the same record.
  auto s = std::make_shared<ClaudeSetupState>();
  s->page = page;
  s->pin_model = pin_model;
  s->step_below = step_below;
  s->allow_probe = allow_probe;
  bool ok = false;
  bool failed = false;
  try {
    ok = co_await setup_steps(s);
  } catch (...) {
    say(browser::ordinary_failure_text(), "WARN");
    // Only a flag is set here because the Escape below needs co_await, which a catch block does
    // not allow.
    failed = true;
  }
  if (failed) {
    // An error may have left a menu or popover open over the composer. This attempt to close it
    // has its own guard, so its failure does not replace the result.
    try {
      co_await escape(page);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    ok = false;
  }
  co_return ok;
}

void _register_claude_setup() {
  register_setup_entry("claude", [](cdp::PagePtr page) { return claude_entry(std::move(page)); });
}

}  // namespace zv::phases
