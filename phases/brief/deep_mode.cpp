/*
 * Reads an agent's composer through a page script, re-runs that platform's set-up when the reading
 * says the mode is off, and reads again. ensure_deep_mode_active picks one of three checks by
 * platform name and turns an exception from it into a record that reads active. Each check follows
 * the same order: measure, repair if allowed, measure again, report the final value to the
 * observer, log, return. The checks share no state; what passes between the steps is the record
 * the script returned, read through flag and text.
 */
#include "phases/brief/deep_mode.hpp"

#include <utility>

#include "browser/chatgpt/composer_scripts.hpp"
#include "browser/claude/composer_scripts.hpp"
#include "browser/claude/mode_state.hpp"
#include "browser/gemini/dr_state.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/text.hpp"
#include "phases/hv/setup_table.hpp"
#include "phases/mendrel.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Strict reading: a missing key, a result that is not an object, or a value that is not a boolean
// (1 or "true") gives false. An unexpected script result therefore reads as the mode being off,
// which leads to a re-activation rather than to a false all-clear.
bool flag(const Record& r, const char* key) {
  return r.is_object() && r.contains(key) && r[key].is_boolean() && r[key].get<bool>();
}

// A missing or null value gives an empty string and a value of another type its plain form, so the
// log lines built from it need no checks of their own.
std::string text(const Record& r, const char* key) {
  if (!r.is_object() || !r.contains(key) || r[key].is_null()) return "";
  return r[key].is_string() ? r[key].get<std::string>() : core::plain_form(r[key]);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Either sign is enough: with placeholderResearch false and pressed true the mode still reads
// active.
bool gemini_active(const Record& st) { return flag(st, "placeholderResearch") || flag(st, "pressed"); }

// Gemini's own check, handed to the heal so that it can measure again after it acted.
asio::awaitable<bool> gem_dr_active(cdp::PagePtr page) {
  Record st = co_await browser::eval_script(page, browser::gemini::_GEMINI_DR_STATE_JS);
  co_return gemini_active(st);
}

asio::awaitable<Record> check_chatgpt(cdp::PagePtr page, std::string label, bool reactivate) {
  const std::string tag = "[" + label + "] ";
  const std::string js(browser::chatgpt::js::_CHATGPT_PRESEND_DR_STATE_JS);
  Record st = co_await browser::eval_script(page, js);
  // With reactivate false this first reading is the answer; otherwise an off reading is replaced
  // by the one taken after the set-up.
  if (reactivate && !flag(st, "active")) {
    core::log(tag + "ChatGPT Deep Research OFF before send (pillVisible=" + py_bool(flag(st, "pillVisible")) +
                  ") — re-activating",
              "WARN");
    co_await run_setup_entry("chatgpt", page, label);
    st = co_await browser::eval_script(page, js);
    core::log(tag + "ChatGPT DR post-re-activate: active=" + py_bool(flag(st, "active")));
  }
  const bool active = flag(st, "active");
  // Observed after the repair, so the value reported is the same one the caller gets.
  if (_mendrel_is_enabled()) co_await _mendrel_shadow_observe(page, "chatgpt.enable_deep_research", active);
  core::log(tag + "ChatGPT DR pre-send check: active=" + py_bool(active) + " reactivate=" + py_bool(reactivate),
            "DEBUG");
  co_return Record{{"platform", "chatgpt"}, {"active", active}};
}

asio::awaitable<Record> check_gemini(cdp::PagePtr page, std::string label, bool reactivate) {
  const std::string tag = "[" + label + "] ";
  const std::string& js = browser::gemini::_GEMINI_DR_STATE_JS;
  Record st = co_await browser::eval_script(page, js);
  bool active = gemini_active(st);
  if (reactivate && !active) {
    core::log(tag + "Gemini Deep Research not active before send (placeholder=" + quoted(text(st, "placeholder")) +
                  ") — re-activating",
              "WARN");
    co_await run_setup_entry("gemini", page, label);
    st = co_await browser::eval_script(page, js);
    active = gemini_active(st);
    core::log(tag + "Gemini DR post-re-activate: active=" + py_bool(active) +
              " placeholder=" + quoted(text(st, "placeholder")));
    // Reached only when the set-up has run and the second reading is still off, so the heal is the
    // last resort and not a substitute for the set-up.
    if (!active && _mendrel_act_enabled()) {
      // Only a composer that positively reads chat mode lets the heal press anything.
      const bool confirmed_off =
          flag(st, "placeholderChat") && !flag(st, "placeholderResearch") && !flag(st, "pressed");
      // The lambda keeps its own copy of the page pointer, and gem_dr_active takes the page by
      // value, so the check does not depend on this function's variables.
      MendrelCheck check = [page] { return gem_dr_active(page); };
      if (co_await _mendrel_try(page, "gemini.enable_deep_research", std::move(check), confirmed_off)) {
        // st still holds the reading from before the heal, so the closing log line shows
        // active=True next to the earlier placeholder.
        active = true;
        core::log(tag + "Gemini DR recovered by mendrel");
      }
    }
  }
  if (_mendrel_is_enabled()) co_await _mendrel_shadow_observe(page, "gemini.enable_deep_research", active);
  core::log(tag + "Gemini DR pre-send check: active=" + py_bool(active) + " reactivate=" + py_bool(reactivate) +
                " placeholder=" + quoted(text(st, "placeholder")),
            "DEBUG");
  co_return Record{{"platform", "gemini"}, {"active", active}};
}

asio::awaitable<Record> check_claude(cdp::PagePtr page, std::string label, bool reactivate) {
  const std::string tag = "[" + label + "] ";
  std::string family = p2_policy().p2_family("claude");
  // The script is given a family name to look for, so a policy that names none falls back to this
  // one; both readings below use the same name.
  if (family.empty()) family = "opus";
  const std::string& js = browser::claude::_CLAUDE_MODE_STATE_JS;
  Record st = co_await browser::eval_script(page, js, Record(family));
  bool extended = flag(st, "hasExtended");
  bool research = flag(st, "researchOn");
  // Both halves are needed: with extended true and research false the condition is !(true &&
  // false), so the whole set-up runs although the model was right.
  if (reactivate && !(extended && research)) {
    core::log(tag + "Claude mode regressed before send (extended=" + py_bool(extended) + ", research=" +
                  py_bool(research) + ") — re-activating",
              "WARN");
    co_await run_setup_entry("claude", page, label);
    st = co_await browser::eval_script(page, js, Record(family));
    extended = flag(st, "hasExtended");
    research = flag(st, "researchOn");
    core::log(tag + "Claude mode post-re-activate: extended=" + py_bool(extended) + ", research=" +
              py_bool(research));
    // The dump concerns the Research control alone; a wrong model with Research on does not
    // produce one.
    if (!research) {
      std::string dump;
      std::string error;
      // The dump is for diagnosis and has its own handler. Without it, a failing dump would reach
      // the catch in ensure_deep_mode_active and turn a mode measured as off into one that reads
      // active.
      try {
        Record controls =
            co_await browser::eval_script(page, std::string(browser::claude::js::_CLAUDE_RESEARCH_CONTROL_DUMP_JS));
        dump = core::json_text(controls);
      } catch (...) {
        error = browser::ordinary_failure_text();
      }
      if (error.empty())
        core::log(tag + "Research still off — research-pill dump (fix the detector from it): " + dump);
      else
        core::log(tag + "research-pill dump failed: " + error);
    }
  }
  const bool active = extended && research;
  if (_mendrel_is_enabled()) {
    // The two halves are observed under separate names, so a lost model and a lost Research tool
    // stay distinguishable although active merges them.
    co_await _mendrel_shadow_observe(page, "claude.enable_deep_research", research);
    co_await _mendrel_shadow_observe(page, "claude.select_model", extended);
  }
  core::log(tag + "Claude DR pre-send check: active=" + py_bool(active) + " reactivate=" + py_bool(reactivate) +
                " extended=" + py_bool(extended) + " research=" + py_bool(research),
            "DEBUG");
  co_return Record{{"platform", "claude"}, {"active", active}, {"hasExtended", extended}, {"researchOn", research}};
}

}  // namespace

asio::awaitable<Record> ensure_deep_mode_active(cdp::PagePtr page, std::string platform, std::string label,
                                                bool reactivate) {
  // The name is lower-cased but not trimmed: "Claude" is measured, while a name with a space
  // around it matches none of the three and reads active.
  const std::string platform_l = core::to_lower_ascii(platform);
  const std::string tag = "[" + label + "] ";
  std::string error;
  try {
    // The co_await inside the try brings an exception from a check to the handler below.
    if (platform_l == "chatgpt") co_return co_await check_chatgpt(page, label, reactivate);
    if (platform_l == "gemini") co_return co_await check_gemini(page, label, reactivate);
    if (platform_l == "claude") co_return co_await check_claude(page, label, reactivate);
    co_return Record{{"platform", platform_l}, {"active", true}};
  } catch (...) {
    error = browser::ordinary_failure_text();
  }
  // Reached only through the catch, since each path of the try returns. The failure may come from
  // the set-up as well as from a script. The record then has just two fields, for Claude too, so a
  // caller must not count on hasExtended or researchOn being present.
  core::log(tag + "ensure_deep_mode_active error: " + error, "WARN");
  co_return Record{{"platform", platform_l}, {"active", true}};
}

}  // namespace zv::phases
