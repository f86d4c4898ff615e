/*
 * Gets source files into a notebook through a computer-use agent and checks the outcome on the
 * page. Both entry points wrap an agent mission in a HotspotStep, arm the browser with the file
 * for the next chooser, dispatch the step and clear the chooser again. An agent's own report is
 * not taken as proof of an upload: the census of the Sources panel decides, and a DOM upload
 * serves as second route. The repair loop adds what is missing first and asks the agent about
 * failed sources only once every name is present.
 */
#include "phases/notebooklm/missions.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/notebooklm/census.hpp"
#include "phases/notebooklm/page_controls.hpp"

namespace zv::phases {

using namespace std::chrono_literals;
namespace prompts = outside::prompts;

namespace {

// Progress events are a side effect, so an ordinary failure is logged and must not stop an upload.
void progress(const std::string& status, const std::string& stage, const std::string& text) {
  try {
    cloud::emit_event("agent_progress", Record(3), "notebooklm",
                      Record{{"status", status}, {"stage", stage}, {"progress", text}});
  } catch (...) {
    core::log("[NotebookLM] progress event failed: " + browser::ordinary_failure_text(), "DEBUG");
  }
}

// Copies the client into a value, so the mission factories can capture it without depending on the
// caller's pointer.
std::optional<core::llm::AnthropicClient> client_of(const core::llm::AnthropicClient* c) {
  if (!c) return std::nullopt;
  return *c;
}

// A null page and an ordinary failure both give "", which the callers read as an address outside
// any notebook.
std::string page_url(const cdp::PagePtr& page) {
  if (!page) return {};
  try {
    return page->url();
  } catch (...) {
    (void)browser::ordinary_failure_text();
    return {};
  }
}

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Runs one dispatch with `path` armed on the chooser queue; the queue is empty afterwards
// whatever happened.
asio::awaitable<Record> armed_dispatch(browser::BrowserPtr browser, std::string path,
                                       browser::HotspotStep step) {
  // The path stays armed only for this dispatch. Clearing on the error path as well matters
  // because a leftover path could be handed to the next file dialog, which may belong to another
  // source.
  browser->set_upload_file(path);
  Record r;
  try {
    r = co_await browser::_shadow_observed_cua(browser->page, std::move(step));
  } catch (...) {
    browser->clear_upload_file();
    throw;
  }
  browser->clear_upload_file();
  co_return r;
}

browser::HotspotStep mission_step(std::string hotspot, std::string current, std::string hint,
                                  std::string outcome, std::string_view prompt, double act_s,
                                  browser::CuaFactory factory, bool read_only = false) {
  browser::HotspotStep s;
  s.hotspot_id = std::move(hotspot);
  s.phase = 3;
  s.platform = "notebooklm";
  s.current_step = std::move(current);
  s.context_hint = std::move(hint);
  s.expected_outcome = std::move(outcome);
  s.mission_prompt = std::string(prompt);
  s.act_timeout_s = act_s;
  s.read_only = read_only;
  s.cua_coro_factory = std::move(factory);
  return s;
}

}  // namespace

asio::awaitable<Record> _nlm_mission(std::optional<core::llm::AnthropicClient> client,
                                     browser::BrowserPtr browser, std::string system,
                                     std::string user, int max_iterations, bool verbose,
                                     std::shared_ptr<core::Event> abort_event) {
  // Without a client the mission ends as an ordinary "error" result instead of throwing, so the
  // upload loop goes on to its census and the DOM attempt.
  if (!client) co_return Record{{"status", "error"}, {"text", ""}};
  browser::AgentLoopOptions o;
  o.model = outside::models::CUA_MODEL;
  o.max_iterations = max_iterations;
  o.verbose = verbose;
  // The options hold a bare pointer; the shared_ptr parameter lives in this coroutine's frame and
  // keeps the event alive until agent_loop has finished.
  o.abort_event = abort_event.get();
  co_return co_await browser::agent_loop(*client, browser, std::move(system), std::move(user), o);
}

// Runs beside an upload mission and sets the event that the mission was given as its abort event,
// so the agent can stop once the source has appeared instead of using up its iterations.
asio::awaitable<void> _nlm_row_watch(cdp::PagePtr page, std::string name,
                                     std::shared_ptr<core::Event> evt) {
  try {
    while (!evt->is_set()) {
      co_await core::sleep_for(3s);
      if (page_url(page).find("/notebook/") == std::string::npos) continue;
      std::vector<std::string> one = {name};
      NlmCensus c = co_await _nlm_visible_source_names(page, one);
      // A row count of -1 means the name was found in the body text, which may mention the file
      // without it being a source. Only a match in structured rows may end the mission.
      if (c.present.count(name) && c.row_count != -1) {
        evt->set();
        break;
      }
    }
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
}

asio::awaitable<void> _nlm_cua_upload_remaining(browser::BrowserPtr browser,
                                                const core::llm::AnthropicClient* cua_client,
                                                bool verbose, cdp::PagePtr page,
                                                std::vector<std::filesystem::path> md_files,
                                                std::set<std::string> dom_uploaded) {
  // The two lists are filled together and stay parallel: names[k] is the file name of
  // remaining[k].
  std::vector<std::filesystem::path> remaining;
  std::vector<std::string> names;
  for (auto& f : md_files)
    if (!dom_uploaded.count(f.filename().string())) {
      remaining.push_back(f);
      names.push_back(f.filename().string());
    }
  if (remaining.empty()) co_return;
  const size_t n = remaining.size();
  core::log("[NotebookLM] " + std::to_string(n) + " file(s) left for the CUA fallback: " +
                _nlm_quoted_list(names),
            dom_uploaded.empty() ? "INFO" : "WARN");
  const auto client = client_of(cua_client);
  for (size_t k = 0; k < n; ++k) {
    const std::string name = names[k];
    const std::string path = remaining[k].string();
    core::log("Uploading " + name + " (" + std::to_string(k + 1) + "/" + std::to_string(n) +
              ") via CUA fallback...");
    progress("uploading", "uploading", "Uploading source: " + name);
    // The file must be armed before the mission starts, since the agent may open the dialog at any
    // moment. Each pass arms one file, which is why the prompts insist on exactly one.
    browser->set_upload_file(path);
    auto row_evt = std::make_shared<core::Event>();
    core::Task watch = core::Task::start(_nlm_row_watch(page, name, row_evt));
    auto ticker = cloud::start_narration_ticker(3, "notebooklm", "NotebookLM uploading source: " + name, 20);

    // Decided afresh for each file: with no notebook open, the first file takes the create route,
    // and once the page's address holds "/notebook/" the later ones are added to that notebook. An
    // unreadable address also counts as no notebook.
    const bool create = page_url(page).find("/notebook/") == std::string::npos;
    browser::HotspotStep step;
    if (create) {
      const std::string user = "Create a new notebook and upload the file '" + name +
                               "'. File dialog is auto-handled. Upload exactly this ONE file.";
      step = mission_step(
          "nlm-create-upload", "create_notebook_upload_first",
          "create a NEW NotebookLM notebook and upload the first source — click Create/New then the "
          "Add source/Upload control; the OS file dialog auto-selects the file",
          "a new notebook exists with the first source uploading", prompts::PROMPT_NOTEBOOKLM_UPLOAD, 180.0,
          [client, browser, user, verbose, row_evt] {
            // The lambda only passes its captures on, and _nlm_mission takes them by value, so the
            // running coroutine owns its copies and does not depend on the lambda's lifetime.
            // Passing row_evt links the mission to the watcher.
            return _nlm_mission(client, browser, std::string(prompts::PROMPT_NOTEBOOKLM_UPLOAD), user, 15,
                                verbose, row_evt);
          });
    } else {
      const std::string user = "Add the source file '" + name +
                               "'. Click 'Add source' or '+'. File dialog is auto-handled. Add exactly "
                               "this ONE file.";
      step = mission_step(
          "nlm-add-source", "add_source_" + name,
          "add source file " + name + " — click 'Add source' or the '+' control; the OS file dialog "
                                      "auto-selects the file",
          "source " + name + " is added to the notebook", prompts::PROMPT_NOTEBOOKLM_UPLOAD, 150.0,
          [client, browser, user, verbose, row_evt] {
            return _nlm_mission(client, browser, std::string(prompts::PROMPT_NOTEBOOKLM_UPLOAD), user, 10,
                                verbose, row_evt);
          });
    }
    Record result;
    // The exception is stored and handled after the try because C++ allows no co_await inside a
    // catch handler, and stopping the ticker needs one.
    std::exception_ptr err;
    try {
      result = co_await browser::_shadow_observed_cua(browser->page, std::move(step));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      // What a cancelled task could not await is done here at once; the ticker's end is awaited
      // only when the task may still wait.
      ticker.stop->set();
      row_evt->set();
      watch.cancel();
      browser->clear_upload_file();
      if (!core::is_cancellation(err)) co_await cloud::stop_narration_ticker(ticker);
      std::rethrow_exception(err);
    }
    co_await cloud::stop_narration_ticker(ticker);
    // Setting the event ends the watcher's loop at its next test, and the cancel ends the sleep or
    // census it may be in. Without both, it could go on polling for this file while the next one
    // uploads.
    row_evt->set();
    watch.cancel();
    browser->clear_upload_file();

    co_await core::sleep_for(3s);
    std::string status;
    if (result.is_object() && result.contains("status") && result["status"].is_string())
      status = result["status"].get<std::string>();
    std::vector<std::string> just = {name};
    // The census settles the matter and the mission's status only goes into the log: a mission
    // that was aborted or ran out of iterations may still have uploaded the file. Five attempts
    // with 3 s between them allow about 12 s of waiting for the row.
    NlmCensus c = co_await _nlm_census_settled(page, just, 5, 3.0);
    if (!c.present.count(name)) {
      core::log("[NotebookLM] " + name + " NOT visible after CUA task (status=" +
                    (status.empty() ? std::string("unknown") : status) + ") — DOM re-add attempt",
                "WARN");
      std::vector<std::filesystem::path> one = {remaining[k]};
      (void)co_await _nlm_dom_add_files(browser, page, one);
    }
  }
}

// The failure lists of a verdict, lower-cased: one for every "failed:", from there up to the
// next "failed:", line break, or "." before white space or the end, whichever comes first. A
// verdict may give each failed source on a line of its own.
static std::vector<std::string> failure_lists(const std::string& verdict) {
  // For "FAILED: a.md. Retry\nFAILED: b.md" the lists are " a.md" and " b.md". The dot inside
  // "a.md" is passed over because a letter follows it, while the next dot has a space after it and
  // ends the list.
  static constexpr std::string_view kMark = "failed:";
  const std::string low = core::to_lower_ascii(verdict);
  std::vector<std::string> lists;
  for (size_t at = low.find(kMark); at != std::string::npos;) {
    const size_t from = at + kMark.size();
    const size_t next = low.find(kMark, from);
    // When nothing is found, find gives npos, the largest size_t, so min picks whichever end
    // exists and stays npos if neither does.
    size_t cut = std::min(next, low.find('\n', from));
    for (size_t i = from; i < low.size() && i < cut; ++i) {
      if (low[i] != '.') continue;
      if (i + 1 == low.size() || std::isspace(static_cast<unsigned char>(low[i + 1]))) {
        cut = i;
        break;
      }
    }
    lists.push_back(low.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
    at = next;
  }
  return lists;
}

// An empty list, or one whose first item says none.
static bool names_none(const std::string& list) {
  std::string first = core::strip(list);
  // Only the first item is looked at, and it must match as a whole: "none, all healthy" counts as
  // none, "none of them" does not.
  first = core::strip(first.substr(0, first.find(',')));
  return first.empty() || first == "none" || first == "n/a" || first == "-" || first == "nothing";
}

bool _nlm_verdict_all_ok(const std::string& verdict) {
  const auto lists = failure_lists(verdict);
  // all_of is true for an empty range, so a verdict without "failed:" passes, an empty verdict
  // included. One list that names something is enough for false.
  return std::all_of(lists.begin(), lists.end(), names_none);
}

// Returns expected names in their own order and spelling, though the comparison ignores ASCII
// case. Whole tokens are compared, not substrings, so "data.md" in a verdict does not also accuse
// "a.md".
std::vector<std::string> _nlm_failed_names(const std::string& verdict,
                                           const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  std::set<std::string> tokens;
  for (const std::string& list : failure_lists(verdict)) {
    if (names_none(list)) continue;
    std::string cur;
    auto flush = [&] {
      // Strips the punctuation around a token but not inside it: "(a.md)," yields "a.md". Because
      // lists are split at white space and commas, an expected name must contain neither to be
      // matched.
      std::string t = core::strip(core::strip(cur), ".,;:()[]'\"");
      if (!t.empty()) tokens.insert(t);
      cur.clear();
    };
    for (char ch : list) {
      if (ch == ',' || std::isspace(static_cast<unsigned char>(ch)))
        flush();
      else
        cur += ch;
    }
    flush();
  }
  for (auto& name : expected)
    if (tokens.count(core::to_lower_ascii(name))) out.push_back(name);
  return out;
}

// Returns the names the census still finds missing, not those in a failed state. An empty set can
// therefore also mean that the verdict named no known file.
asio::awaitable<std::set<std::string>> _verify_and_repair_nlm_sources(
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::vector<std::filesystem::path> md_files, bool verbose, int max_rounds) {
  if (md_files.empty()) co_return std::set<std::string>{};
  std::map<std::string, std::filesystem::path> by_name;
  std::vector<std::string> expected;
  for (auto& f : md_files) {
    const std::string n = f.filename().string();
    // Keeps the expected names distinct, which the settled census needs to recognise a full list;
    // when two paths share a file name, the later path is the one uploaded.
    if (!by_name.count(n)) expected.push_back(n);
    by_name[n] = f;
  }
  const std::string count = std::to_string(expected.size());
  const auto client = client_of(cua_client);
  std::set<std::string> missing;
  for (int round = 1; round <= max_rounds; ++round) {
    const std::string r = std::to_string(round);
    // Every round starts with this wait, so a repair from the round before has time to show, and
    // dialogs are closed before the panel is read.
    co_await core::sleep_for(8s);
    co_await _nlm_close_dialogs(browser->page);
    NlmCensus c = co_await _nlm_census_settled(browser->page, expected, 4, 3.0);
    missing.clear();
    for (auto& n : expected)
      if (!c.present.count(n)) missing.insert(n);
    if (!missing.empty()) {
      core::log("[NotebookLM] source census (round " + r + "): " + std::to_string(c.present.size()) + "/" +
                    count + " present — missing " + _nlm_quoted_list(sorted(missing)),
                "WARN");
      progress("repairing", "uploading", "Re-adding " + std::to_string(missing.size()) + " missing source(s)…");
      std::vector<std::filesystem::path> paths;
      for (auto& n : missing) paths.push_back(by_name[n]);
      // The batch upload is tried first. Its success is not taken as final: the continue uses up a
      // round, and the next census checks the result. Only a failed batch with a client at hand
      // leads to one agent mission per file.
      if (co_await _nlm_dom_add_files(browser, browser->page, paths)) continue;
      if (!client) continue;
      for (auto& n : missing) {
        const std::string user = "The source file '" + n +
                                 "' is MISSING from this notebook. Add it: click 'Add source' (or '+') then "
                                 "the Upload files control. The file dialog is auto-handled. Add exactly "
                                 "this ONE file and nothing else.";
        auto step = mission_step(
            "nlm-add-source", "readd_missing_source_" + n,
            "the source '" + n + "' never made it into the notebook — add it via Add source/Upload files (the "
                                 "OS file dialog auto-selects the file)",
            "the source '" + n + "' appears in the panel", prompts::PROMPT_NOTEBOOKLM_UPLOAD, 150.0,
            [client, browser, user, verbose] {
              return _nlm_mission(client, browser, std::string(prompts::PROMPT_NOTEBOOKLM_UPLOAD), user, 8,
                                  verbose);
            });
        (void)co_await armed_dispatch(browser, by_name[n].string(), std::move(step));
        co_await core::sleep_for(3s);
      }
      continue;
    }
    // Presence is all the census can tell. Judging whether a listed source failed to import needs
    // the agent, so without a client the check ends here.
    if (!client) {
      core::log("[NotebookLM] source census (round " + r + "): all " + count +
                " present (no CUA for red-state check)");
      co_return std::set<std::string>{};
    }
    std::string joined;
    for (size_t i = 0; i < expected.size(); ++i) joined += (i ? ", " : "") + expected[i];
    const std::string user = "The notebook is expected to contain exactly these " + count + " sources: " +
                             joined +
                             ". Check the Sources panel and report any of them in a failed/error (red) "
                             "state — or expected but entirely ABSENT — as FAILED: <filename>.";
    auto verify = mission_step(
        "nlm-verify-sources", "verify_sources_health",
        "READ ONLY — do not click. Check the Sources panel; report any source in a failed/error (red) state BY "
        "FILENAME, or say 'ALL OK'.",
        "an honest 'ALL OK' or 'FAILED: <filename>' verdict", prompts::PROMPT_NOTEBOOKLM_VERIFY_SOURCES, 90.0,
        [client, browser, user, verbose] {
          return _nlm_mission(client, browser, std::string(prompts::PROMPT_NOTEBOOKLM_VERIFY_SOURCES), user, 8,
                              verbose);
        },
        true);
    // Dispatched directly and not through armed_dispatch: a read-only check opens no file dialog,
    // so no path may be waiting for one.
    Record res = co_await browser::_shadow_observed_cua(browser->page, std::move(verify));
    std::string verdict;
    if (res.is_object() && res.contains("text") && res["text"].is_string()) verdict = res["text"].get<std::string>();
    if (_nlm_verdict_all_ok(verdict)) {
      core::log("[NotebookLM] source verify (round " + r + "): all sources OK");
      co_return std::set<std::string>{};
    }
    const std::vector<std::string> failed = _nlm_failed_names(verdict, expected);
    // A complaint that matches no expected name gives nothing to repair, and guessing could remove
    // a good source, so the function stops without further rounds.
    if (failed.empty()) {
      core::log("[NotebookLM] source verify: failure reported but no known filename matched — verdict='" +
                    core::cut_chars(verdict, 160) + "' (skipping repair to avoid touching healthy sources)",
                "WARN");
      co_return std::set<std::string>{};
    }
    core::log("[NotebookLM] source verify (round " + r + "): " + std::to_string(failed.size()) +
                  " failed → re-uploading " + _nlm_quoted_list(failed),
              "WARN");
    progress("repairing", "uploading",
             "Re-uploading " + std::to_string(failed.size()) + " source(s) that failed to import…");
    // Every name here came from expected, so by_name holds its path. The file is armed even though
    // an in-place retry would not open a dialog, since the agent may choose to remove and re-add.
    for (auto& n : failed) {
      const std::string user = "The source '" + n +
                               "' failed to import. Retry it in place if possible, otherwise remove that one "
                               "failed source and re-add the file (dialog auto-handled).";
      auto step = mission_step(
          "nlm-reupload", "reupload_failed_source_" + n,
          "the source '" + n + "' failed to import — use its in-place Retry if present, else remove ONLY that "
                               "one failed source and re-add it (the OS file dialog auto-selects the file)",
          "the source '" + n + "' is re-imported successfully", prompts::PROMPT_NOTEBOOKLM_REUPLOAD, 150.0,
          [client, browser, user, verbose] {
            return _nlm_mission(client, browser, std::string(prompts::PROMPT_NOTEBOOKLM_REUPLOAD), user, 12,
                                verbose);
          });
      (void)co_await armed_dispatch(browser, by_name[n].string(), std::move(step));
      co_await core::sleep_for(3s);
    }
  }
  core::log("[NotebookLM] source verify: re-upload rounds exhausted — proceeding with whatever processed",
            "WARN");
  // Holds what the last round's census found missing, or nothing if that round got as far as
  // re-uploading. It is the fallback when the final census throws.
  std::set<std::string> last = missing;
  try {
    // The last round's repairs have not been checked yet, so this census waits longer than the
    // others: six attempts 6 s apart, about 30 s of waiting at most.
    NlmCensus fin = co_await _nlm_census_settled(browser->page, expected, 6, 6.0);
    last.clear();
    for (auto& n : expected)
      if (!fin.present.count(n)) last.insert(n);
  } catch (...) {
    (void)browser::ordinary_failure_text();
    last = missing;
  }
  co_return last;
}

}  // namespace zv::phases
