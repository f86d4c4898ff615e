// Phase 2's results recorded: the in-app links and "phase_complete", the statuses, the
// completion marker, the reports again under their final names, findings, the consolidated
// report with the title and summary refresh, checkpoint 2, the meta record and the hand-off.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "cloud/terminal_status.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/summaries.hpp"
#include "core/text.hpp"
#include "core/titles.hpp"
#include "phases/phase2/handoff.hpp"
#include "phases/recording/findings.hpp"
#include "run/checkpoint.hpp"
#include "run/meta.hpp"
#include "run/share_links.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

// "Deep Research" -> "deepresearch"
std::string agent_key(const std::string& name) {
  // Drops spaces only and keeps all other characters, so "ChatGPT" gives "chatgpt". The result
  // names the report file, the saved document, the findings entry and the completion time, so
  // these places must keep using the same key.
  std::string out;
  for (char ch : core::to_lower_ascii(name))
    if (ch != ' ') out += ch;
  return out;
}

// With left set, the text stands at the left and the spaces follow: "ChatGPT" at width 10 gets
// three trailing spaces. A longer text is returned uncut, and that early return also keeps the
// unsigned subtraction below from wrapping round.
std::string padded(std::string s, size_t width, bool left) {
  if (s.size() >= width) return s;
  const std::string pad(width - s.size(), ' ');
  return left ? s + pad : pad + s;
}

}  // namespace

namespace detail {

// The sign is set aside first, so that it is not counted as a digit when the groups are measured.
std::string with_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come make whole groups of three. For 1234567
    // that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. For 123456 the i > 0
    // test prevents a leading comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace detail

// Wraps the stored records in the form the hand-off takes. The second member of each result is
// left null, and anything but an object gives an empty map.
phases::NamedMap<phases::AgentResult> results_map(const Record& results) {
  phases::NamedMap<phases::AgentResult> out;
  if (results.is_object())
    for (const auto& [name, rec] : results.items()) out.set(name, phases::AgentResult{rec, nullptr});
  return out;
}

// The agent list is taken by value because it must survive the suspensions below. The context is
// only referenced, so the caller keeps it alive until this coroutine finishes.
asio::awaitable<void> record_phase2_results(RunContext& ctx, std::vector<std::string> enabled_agents,
                                            std::chrono::steady_clock::time_point p2_start) {
  // 1. Only the enabled agents.
  if (!enabled_agents.empty()) {
    // The list holds config keys while the results are keyed by display name, so the keys are
    // translated before the comparison. An empty list skips this step and keeps every result.
    std::set<std::string> names;
    for (const auto& k : enabled_agents) names.insert(stage::display_name(k));
    Record kept = Record::object();
    for (const auto& [name, rec] : ctx.results.items())
      if (names.count(name)) kept[name] = rec;
    ctx.results = std::move(kept);
  }
  // A reference, not a copy: all steps below read the filtered results, and none of them may
  // replace ctx.results while it is in use.
  const Record& results = ctx.results;

  // 2, 3. Classify and count.
  Record links = Record::array(), errored = Record::array(), skipped = Record::array();
  long long done_count = 0, total_chars = 0;
  for (const auto& [name, rec] : results.items()) {
    // A link needs an address, a text and verified being a real boolean true. A text without the
    // other two counts as errored, and no text counts as skipped even when there is an address.
    const std::string url = core::text_at(rec, "_in_app_url");
    const std::string text = core::text_at(rec, "text");
    const Record& verified = core::field(rec, "verified");
    if (!url.empty() && !text.empty() && verified.is_boolean() && verified.get<bool>())
      links.push_back(Record{{"label", "Read " + name + " report"}, {"url", url}, {"verified", true}, {"primary", true}});
    else if (!text.empty())
      errored.push_back(name);
    else
      skipped.push_back(name);
    // Counted apart from the three lists: only the exact status "done" adds to it, so an agent can
    // be done and still be errored for want of a verified link. The character total covers errored
    // agents too.
    if (core::text_at(rec, "status") == "done") ++done_count;
    total_chars += static_cast<long long>(core::char_count(text));
  }
  core::log("[Phase 2] Built " + std::to_string(links.size()) + " in-app primary links, " +
            std::to_string(errored.size()) + " errored (sync failed), " + std::to_string(skipped.size()) +
            " skipped (no MD)");

  // 4. Every result is linked, errored or skipped.
  std::set<std::string> accounted;
  for (const auto& n : skipped) accounted.insert(n.get<std::string>());
  for (const auto& n : errored) accounted.insert(n.get<std::string>());
  // The name is read back out of the label: "Read ChatGPT report" splits into three words and the
  // second is the name. The label wording above and this parse have to change together.
  for (const auto& l : links) {
    const auto words = core::split_whitespace(core::text_at(l, "label"));
    if (words.size() >= 2 && words[0] == "Read") accounted.insert(words[1]);
  }
  Record missing = Record::array();
  std::vector<std::string> missing_names;
  for (const auto& [name, rec] : results.items())
    if (!accounted.count(name)) missing_names.push_back(name);
  // Sorted so that the log line does not depend on the order of the results.
  std::sort(missing_names.begin(), missing_names.end());
  for (const auto& n : missing_names) missing.push_back(n);
  if (!missing_names.empty())
    core::log("[Phase 2] phase_complete invariant breach: " + core::item_form(missing) +
                  " have text + verified=True but no in-app primary link. Emitting phase_complete anyway — these "
                  "agents will render as unlinked. Investigate the in-app URL build path.",
              "ERROR");

  // 5 to 8. The event and the statuses. A stopped phase is no complete one: it gets no terminal
  // status (as a stopped phase 0, 1 or 3), its partial reports are linked, and the stop exit
  // announces the end.
  const bool stopped = control::_controls.is_stop();
  const std::string total = std::to_string(results.size());
  // The stop flag was read once, so the event, the phase status and the console heading agree even
  // if a stop arrives during one of the awaits between them.
  if (!stopped) {
    // With two of three agents done this reads like "2/3 agents completed — 45,210 chars — 2
    // in-app primary links".
    const std::string summary = std::to_string(done_count) + "/" + total + " agents completed — " +
                                detail::with_thousands(total_chars) + " chars — " + std::to_string(links.size()) +
                                " in-app primary links";
    stage::event("phase_complete", 2,
                 Record{{"durationSec", stage::seconds_since(p2_start)}, {"links", links}, {"skippedAgents", skipped},
                        {"erroredAgents", errored}, {"summary", summary}});
  }
  {
    Record fields{{"phase", 2}, {"links.phase2", links}};
    co_await stage::research(std::move(fields));
  }
  if (!stopped) cloud::_write_phase_terminal_status(2, "complete");
  for (const auto& [name, rec] : results.items()) {
    const std::string status = core::to_lower_ascii(core::text_at(rec, "status"));
    // Wider than the count above: "done_partial" and the two spellings of complete also give the
    // agent a complete status, after lower-casing. Agents with another status get none here.
    if (status == "done" || status == "complete" || status == "completed" || status == "done_partial")
      cloud::_write_agent_terminal_status(agent_key(name), "complete");
  }

  // The public links the recording found outlive this process: a run resumed past phase 2
  // starts with an empty run state, and phase 3 lists these, not the conversations' addresses.
  // They are on disk before the marker that lets a resumed run skip phase 2.
  try {
    save_share_links(ctx.queue_dir, control::_runtime.agent_share_urls);
  } catch (const std::exception& e) {
    // A failed save is logged and the recording goes on, marker included.
    core::log(std::string("[Phase 2] share links not kept in the run folder: ") + e.what(), "WARN");
  }

  // 9. The marker that lets a resumed run skip phase 2.
  if (!control::_controls.is_stop_or_pause()) {
    // The controls were asked again just above, because a stop or pause may have come in during
    // the awaits since the first check. A pause withholds the marker as well, though it does not
    // suppress the event.
    const Record marker{{"completedAt", core::epoch_now_ms()},
                        {"doneCount", done_count},
                        {"totalAgents", static_cast<long long>(results.size())},
                        {"skippedAgents", skipped}};
    try {
      co_await stage::write_file(ctx.queue_dir / "phase2_complete.marker", marker.dump());
    } catch (const std::exception& e) {
      // Comes first so that a cancellation travels on up instead of being logged as a failed
      // write.
      core::rethrow_if_cancelled();
      core::log(std::string("[Phase 2] failed to write phase2_complete.marker: ") + e.what(), "WARN");
    }
  } else {
    core::log("[Phase 2] stop/pause detected — skipping phase2_complete.marker so resume re-runs P2");
  }

  // 10. The reports and their findings.
  const fs::path docs = ctx.queue_dir / "documents";
  auto& rt = control::_runtime;
  for (const auto& [name, rec] : results.items()) {
    const std::string text = core::text_at(rec, "text");
    if (text.empty()) continue;
    const std::string key = agent_key(name);
    // One string serves the file, the saved document and the search for findings, so the three
    // work on identical text.
    const std::string md = "# " + name + " Deep Research\n\n" + text;
    co_await stage::write_file(docs / (key + ".md"), md);
    co_await stage::save_document(key, md, name + " Deep Research");
    // The report is already written and saved at this point, so an exception in here costs this
    // agent its findings and nothing else.
    try {
      // Findings that are already there are kept. The continue moves to the next agent, so a step
      // added after this block would be missed for such agents.
      if (rt.agent_findings.is_object() && rt.agent_findings.contains(key)) continue;
      std::vector<std::string> urls;
      const Record& snap = core::field(rt.agent_progress_snapshots, key);
      for (const auto& u : core::list_at(snap, "source_urls"))
        if (u.is_string()) urls.push_back(u.get<std::string>());
      // Without source addresses from the agent's progress snapshot no findings are looked for.
      if (urls.empty()) continue;
      Record findings = phases::_extract_findings(md, urls);
      if (!findings.empty()) rt.agent_findings[key] = std::move(findings);
    } catch (const std::exception&) {
    }
  }

  // 11. The consolidated report.
  std::vector<std::string> parts{"# Consolidated Research Report: " + ctx.params.topic + "\n"};
  // The order of the sections is fixed here and does not follow the results. Only these three
  // names enter the consolidated report.
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
    if (!results.contains(name)) continue;
    const std::string text = core::text_at(results[name], "text");
    if (!text.empty()) parts.push_back("\n## " + std::string(name) + " Research\n\n" + text);
  }
  // The heading is always the first part, so more than one part means that at least one agent gave
  // text. Otherwise no file, summary or title refresh follows.
  if (parts.size() > 1) {
    std::string consolidated;
    for (size_t i = 0; i < parts.size(); ++i) consolidated += (i ? "\n" : "") + parts[i];
    co_await stage::write_file(docs / "consolidated.md", consolidated);
    co_await stage::save_document("consolidated", consolidated, "Consolidated Report");
    core::log("Consolidated report: " + std::to_string(core::char_count(consolidated)) + " chars");
    const std::string brief = ctx.brief_artifact ? ctx.brief_artifact->text : std::string();
    // The summary and the title are started in separate try blocks, so that a failure to start the
    // first does not hold back the second.
    try {
      core::_generate_research_summary_async(ctx.params.topic, brief, consolidated);
    } catch (const std::exception& e) {
      core::log(std::string("[summary] post-P2 dispatch failed: ") + e.what(), "WARN");
    }
    try {
      core::_refresh_research_title_async(ctx.params.topic, brief, consolidated);
    } catch (const std::exception& e) {
      core::log(std::string("[title-refresh] post-P2 dispatch failed: ") + e.what(), "WARN");
    }
  }

  // 12. The console summary.
  core::log(std::string(stopped ? "\nPHASE 2 STOPPED: " : "\nPHASE 2 COMPLETE: ") + std::to_string(done_count) + "/" +
            total + " agents finished");
  for (const auto& [name, rec] : results.items())
    core::log("  " + padded(name, 10, true) + " status=" + padded(core::text_at(rec, "status"), 12, true) +
              " text=" + padded(std::to_string(core::char_count(core::text_at(rec, "text"))), 6, false) + " chars");

  // 13 to 16. Checkpoint, delivery, meta and the completion times.
  save_checkpoint(ctx.queue_dir, 2,
                  Record{{"topic", ctx.params.topic}, {"brief_url", ctx.brief_url}, {"brief_typed", ctx.brief_typed}});
  // Takes the "url" field, not the "_in_app_url" used for the links above. Agents without one are
  // left out, and the delivery record is untouched when none has one.
  Record agent_urls = Record::object();
  Record times = Record::object();
  for (const auto& [name, rec] : results.items()) {
    const std::string url = core::text_at(rec, "url");
    if (!url.empty()) agent_urls[name] = url;
    const Record& secs = core::field(rec, "elapsed_sec");
    // A missing or non-numeric time becomes 0, so every result has an entry.
    times[agent_key(name)] = secs.is_number() ? secs : Record(0);
  }
  if (!agent_urls.empty()) ctx.update_delivery(Record{{"research_links", agent_urls}});
  co_await stage::meta(ctx, 2, "ongoing");
  // The job carries its own copies of the folder and the times, so it does not reach into the
  // context while it runs off the loop.
  auto stamp = [dir = ctx.queue_dir, times] { set_agent_completion_times(dir, times); };
  std::function<void()> stamp_fn = std::move(stamp);
  co_await stage::off_loop(std::move(stamp_fn));

  // 17. The hand-off to phase 3.
  try {
    // The map is a local lent by pointer, so it has to stay alive for the whole call.
    const auto map = results_map(results);
    phases::_build_phase2_to_phase3_handoff(&map, ctx.queue_dir);
  } catch (const std::exception& e) {
    core::log(std::string("[Phase 2→3 handoff] build failed (P3 will rebuild on entry): ") + e.what(), "WARN");
  }
}

}  // namespace zv::run
