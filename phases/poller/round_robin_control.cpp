// The stop and the pause at the start of a tick, and the resume that follows a pause: a stop
// collects what every polled agent has written so far and ends the poll; a pause records the
// agents as paused, saves the checkpoint, closes the browser and waits; a resume reopens the
// conversations, applies the configuration changed meanwhile and puts the agents back.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/terminal_status.hpp"
#include "control/browser_pause.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/poller/round_robin.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPartialOver = 100;  // a stop's text longer than this is "partial"

long long whole(double seconds) { return static_cast<long long>(std::floor(seconds)); }

// The agent key of a display name as the resume's map has it.
std::string resume_key_of(const std::string& name) {
  // Other names are only lowercased and keep their spaces: "My Agent" gives "my agent" here, but
  // "myagent" from platform_key_of. The first form looks up the agent switches, the second the
  // reopened tabs.
  if (name == "ChatGPT") return "chatgpt";
  if (name == "Gemini") return "gemini";
  if (name == "Claude") return "claude";
  return core::to_lower_ascii(name);
}

std::string platform_key_of(const std::string& name) {
  std::string out;
  for (char c : core::to_lower_ascii(name))
    if (c != ' ') out += c;
  return out;
}

}  // namespace

// Lays the updates made during the pause over the saved configuration file. Whenever the file
// cannot be used, the updates alone are returned, and those are an empty object if they were not
// an object.
Record _resume_config(const Record& updates, const fs::path& config_file) {
  Record pending_updates = updates.is_object() ? updates : Record::object();
  if (config_file.empty()) return pending_updates;
  try {
    // The error_code overload reports a failed lookup as false instead of throwing, so it ends in
    // the same fallback as a missing file.
    std::error_code ec;
    if (!fs::exists(config_file, ec)) return pending_updates;
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return pending_updates;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Record merged = Record::parse(text);
    if (!merged.is_object()) return pending_updates;
    // The merge is by top-level key: an update holding "agents" replaces the file's whole "agents"
    // object and is not blended into it.
    for (const auto& [k, v] : pending_updates.items()) merged[k] = v;
    return merged;
  } catch (const std::exception&) {
    return pending_updates;
  }
}

// An agent is on unless its key is present with a falsy value; a missing key or a non-object
// configuration leaves it on.
bool _agent_switched_on(const Record& resume_agents, const std::string& key) {
  if (!resume_agents.is_object()) return true;
  auto it = resume_agents.find(key);
  if (it == resume_agents.end()) return true;
  return core::truthy(*it);
}

fs::path RoundRobinPoll::run_folder() const {
  auto tracks = core::_tracks_dir();
  if (!tracks) return {};
  // The run's folder under the queues directory takes the last path component of its tracks
  // directory. With no tracks directory the path is empty, which the resume reads as having no
  // config file.
  return core::_queues_dir() / tracks->filename();
}

// Neither request lets the tick go on. A stop ends the poll with results; a pause ends it too or,
// after a resume, asks for a new tick.
asio::awaitable<TickStep> RoundRobinPoll::stop_or_pause() {
  auto& c = control::_controls;
  if (!c.is_stop() && !c.is_pause()) co_return TickStep::go_on;
  const bool is_stop = c.is_stop();  // a stop landing between the two questions wins
  core::log(std::string("[Round-robin] ") + (is_stop ? "STOP" : "PAUSE") +
                " requested \u2014 collecting partial results from completed agents",
            "INFO");
  if (is_stop) {
    co_await collect_on_stop();
    co_return TickStep::return_results;
  }
  co_return co_await pause_poll();
}

// Writes one result for each polled agent, whether or not its extraction works, so one broken tab
// does not cost the others their text. The entries stay in `pending`.
asio::awaitable<void> RoundRobinPoll::collect_on_stop() {
  for (const std::string& name : pending.keys()) {
    PendingPtr p = pending.at(name);
    std::string failure;
    bool failed = false;
    try {
      // A missing tab is thrown into the same path as a failed extraction and gets the same
      // "interrupted" result.
      if (!p->page) throw std::runtime_error("the agent has no tab");
      if (browser) co_await browser->switch_to_page(p->page);
      std::string text = co_await extract(name, p->page);
      const size_t chars = core::char_count(text);
      // Exactly 100 characters is still "interrupted"; 101 is "partial". The text is stored in
      // both cases.
      const std::string status = chars > kPartialOver ? "partial" : "interrupted";
      results.set(name, AgentResult{Record{{"status", status},
                                           {"text", text},
                                           {"url", p->page->url()},
                                           {"page", nullptr},
                                           {"elapsed_sec", whole(now() - p->start_time)}},
                                    p->page});
      core::log("  [" + name + "] " + status + " \u2014 " + std::to_string(chars) + " chars", "INFO");
    } catch (...) {
      failure = browser::ordinary_failure_text();
      failed = true;
    }
    if (!failed) continue;
    // The last known address is used here, since the tab may be missing or unresponsive. This
    // record has no elapsed time.
    results.set(name, AgentResult{Record{{"status", "interrupted"}, {"text", ""}, {"url", p->url}, {"page", nullptr}},
                                  p->page});
    core::log("  [" + name + "] extraction failed: " + failure, "WARN");
  }
}

// Marks each polled agent as "paused" in `results`, then hands over to the pause itself. The
// "paused" records are what resume_after_pause later looks for, and their url and elapsed time are
// what it rebuilds the agents from.
asio::awaitable<TickStep> RoundRobinPoll::pause_poll() {
  auto& rt = control::_runtime;
  for (const std::string& name : pending.keys()) {
    PendingPtr p = pending.at(name);
    const std::string key = core::normalize_agent_key(name);
    std::string url;
    try {
      if (!p->page) throw std::runtime_error("no tab");
      // The tab's current address is preferred to the stored one, which serves only when the tab
      // is missing or cannot be asked.
      url = p->page->url();
    } catch (const std::exception&) {
      url = p->url;
    }
    // Assigning by key into a JSON value that is neither an object nor null throws, so both maps
    // are reset to objects first.
    if (!rt.agent_chat_urls.is_object()) rt.agent_chat_urls = Record::object();
    if (!rt.agent_statuses.is_object()) rt.agent_statuses = Record::object();
    rt.agent_chat_urls[key] = url;
    rt.agent_statuses[key] = "generating";
    // No tab is kept because the browser is about to close; the resume attaches a reopened one.
    results.set(name, AgentResult{Record{{"status", "paused"},
                                         {"text", ""},
                                         {"url", url},
                                         {"page", nullptr},
                                         {"elapsed_sec", whole(now() - p->start_time)}},
                                  nullptr});
  }
  // Phase and sub-state are set before the call that saves the checkpoint and closes the browser,
  // so they are already in place when it runs.
  rt.phase = 2;
  rt.sub_state = "2_parallel_polling";
  const bool stopped = co_await control::pause_and_close_browser(browser, run_folder(), 2);
  if (stopped) co_return TickStep::return_results;
  // Tested before the resume, so a restart returns without reopening the conversations here. The
  // "paused" results are returned as they stand.
  if (!control::_controls.peek_extra_context().empty()) {
    rt.restart_requested = true;
    core::log("[Round-robin] Extra context during pause \u2014 signalling Phase 2 restart", "INFO");
    co_return TickStep::return_results;
  }
  co_await resume_after_pause();
  co_return TickStep::next_tick;
}

// Works in a fixed order: tabs are reopened and attached first, because both the return to polling
// and the partial extraction of a disabled agent need them.
asio::awaitable<void> RoundRobinPoll::resume_after_pause() {
  // 1. Reopen. A browser still connected is kept by its start (one Chrome per profile).
  if (browser) co_await browser->start();
  const fs::path folder = run_folder();
  control::PageMap restored = co_await control::resume_browser_from_checkpoint(browser, folder);
  // 2. Re-attach the reopened tabs.
  for (const std::string& name : results.keys()) {
    // A reference, so the tab and its address are written straight into the stored result.
    AgentResult& r = results.at(name);
    if (core::text_at(r.record, "status") != "paused") continue;
    // With no reopened tab under this key, the result keeps its null page and the address saved at
    // the pause.
    if (auto page = restored.get(platform_key_of(name))) {
      r.page = page;
      r.record["url"] = page->url();
    }
  }
  // 3. The configuration in force after the pause.
  const Record updated_cfg =
      _resume_config(control::_controls.pop_config_updates(), folder.empty() ? fs::path() : folder / "config.json");
  // Without an "agents" entry all agents are on: the three named here explicitly, and others
  // because a missing key counts as on.
  Record resume_agents = updated_cfg.is_object() && updated_cfg.contains("agents")
                             ? updated_cfg["agents"]
                             : Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}};
  // 4. Back to polling, or the partial text of an agent switched off.
  for (const std::string& name : results.keys()) {
    // A copy this time, because the entry is erased or replaced below while its fields are still
    // being read.
    AgentResult r = results.at(name);
    if (core::text_at(r.record, "status") != "paused") continue;
    const std::string key = resume_key_of(name);
    const double elapsed = r.record.contains("elapsed_sec") && r.record["elapsed_sec"].is_number()
                               ? r.record["elapsed_sec"].get<double>()
                               : 0.0;
    if (_agent_switched_on(resume_agents, key)) {
      const double t = now();
      // The agent gets a new state object that replaces its old entry in `pending`; only the tab,
      // the address and the elapsed time carry over.
      auto fresh = std::make_shared<PendingAgent>();
      fresh->page = r.page;
      fresh->url = core::text_at(r.record, "url");
      // Moves the start forward so that the pause does not count as running time: 300 seconds
      // elapsed and a resume at t = 10000 give a start of 9700.
      fresh->start_time = t - elapsed;
      fresh->last_heartbeat = t;
      fresh->last_cua_check = t;
      pending.set(name, fresh);
      // The "paused" result goes, so a resumed agent is held only in `pending` until it gets a new
      // one.
      results.erase(name);
      core::log("  [" + name + "] Restored to polling", "INFO");
      continue;
    }
    core::log("  [" + name + "] Disabled during pause \u2014 extracting partial results", "INFO");
    std::string text;
    try {
      // A tab that did not reopen leaves the text empty, and the agent is still recorded as
      // disabled below.
      if (!r.page) throw std::runtime_error("no tab");
      if (browser) co_await browser->switch_to_page(r.page);
      text = co_await extract(name, r.page);
    } catch (...) {
      (void)browser::ordinary_failure_text();
      text.clear();
    }
    // The address and elapsed time come from the paused record, with an empty string and 0 as
    // defaults.
    Record rec{{"status", "disabled_during_pause"}, {"text", text}, {"url", r.record.value("url", Record(""))},
               {"page", nullptr}, {"elapsed_sec", r.record.value("elapsed_sec", Record(0))}};
    results.set(name, AgentResult{std::move(rec), r.page});
    cloud::emit_event("agent_skipped", Record(2), key);
    cloud::_write_agent_terminal_status(key, "skipped");
    // The entry has been in `pending` since before the pause; without this the next tick would go
    // on polling a disabled agent.
    pending.erase(name);
  }
  // 5. The poller's own resumed event (the reopen sent the first).
  cloud::emit_event("pipeline_resumed", Record(2));
}

}  // namespace zv::phases
