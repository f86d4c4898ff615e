// What the phase stages share: their events, the research document writes off the loop, the
// brief file and documents, the in-app links.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "run/pipeline.hpp"

namespace zv::run::stage {

// The stages' off-loop jobs in flight (a simulated clock holds still while one runs).
extern std::atomic<int> off_loop_in_flight;

void event(const char* type, int phase, Record data = Record::object());
void stopped(int phase, const std::string& reason, Record data = Record::object());
// The exit of a run the user stopped, or that ended without a Stop (no brief, every agent
// skipped, a card unanswered), written once per run whatever road it took: the research
// document's {`status` "stopped", `phase` and `currentPhase`, `summary` when given} first, then
// "pipeline_stopped" for `phase` with `reason` and `data` unless the run announced its stop
// already, then the meta record (with `summary`) and the delivery record "stopped"; each
// write is guarded on its own. A discard keeps the web app's "terminated_by_user_discard" and
// adds no "pipeline_stopped" to its "pipeline_complete". What the phase saved stays as it is.
// Under a stop that is not the user's (an update's, a cancel's, a reset's) it writes no status:
// the run's end is the guard's (`settle_end`, the worker's `settle_job_end`); where that stop
// left `.stop` in the run folder (a cancel, an owner's Stop, a reset) it ends the run's card
// and stream as `outside_stop_end` does. An update's stop leaves the run to resume.
// The end of a run that a cancel, an owner's Stop or a reset stopped (its folder holds `.stop`):
// the run's one "pipeline_stopped" for `phase` with `reason` and `data` unless the run announced
// its stop already, which takes the research's card with it in order behind the card's own
// write; else the card alone is cleared. Nothing else is written: the status is the stop's own.
// Without `.stop` (an update's stop) nothing at all.
void outside_stop_end(RunContext& ctx, int phase, const std::string& reason, Record data = Record::object());
asio::awaitable<void> stop_exit(RunContext& ctx, int phase, std::string reason, Record data = Record::object(),
                                std::optional<std::string> summary = std::nullopt);
// Whether the run's stop ends its research: the user's, or one that left `.stop` in the run
// folder (a cancel, an owner's Stop, a reset). After any other (an update's) the research goes
// on at the next start.
bool stop_ends_research(const RunContext& ctx);
// A stop heard at a stage's card, gate or wait: the run ends through its one ending
// (`stop_exit`), announced with `reason` where the stop ends the research, and not at all
// where the research goes on (its card stays for the run that resumes it). True when the stop
// ends the research.
asio::awaitable<bool> stage_stop(RunContext& ctx, int phase, std::string reason);
// The run's end at a card whose wait answered `decision`: a stop ("stop") through `stage_stop`
// with the reason "user_stop" + `where`; any other answer that ends the run (a card unanswered
// in its time) announced here as "user_" + `decision` + `where`, its end left to the run's
// end. True when the research ends.
asio::awaitable<bool> end_at_card(RunContext& ctx, int phase, const std::string& decision, const std::string& where);
// Why a run ended without a Stop, in the user's words, from the reason its
// "pipeline_stopped" gave: no brief to research, every agent skipped, the manual brief's
// backstop, a run at the terminal that would need a typed brief, a card unanswered within its
// time (or at once at the terminal, where no answer could come); any other reason: the run
// ended here.
std::string end_summary(const std::string& reason);
// `text` as one word for a POSIX shell (and bash at its prompt): as it is where it holds
// only letters, digits and `@%+=:,./_-`, else in single quotes, each ' written '\''.
std::string shell_word(const std::string& text);
// The command that goes on with the run in `queue_dir`, as the user types it: the program,
// this worker's slot where it is not the first, then `--resume=` and the folder (its name
// where it is in `queues`, else its path), one shell word each, whatever the name starts with.
std::string resume_command(const std::filesystem::path& queue_dir);
// The agents whose report file in the run's documents holds over 100 bytes, in the order
// ChatGPT, Gemini, Claude.
Record partial_agents(const std::filesystem::path& queue_dir);
// The research document update, off the loop.
asio::awaitable<void> research(Record fields);
// `save_document_to_firestore`, off the loop.
asio::awaitable<bool> save_document(std::string type, std::string content, std::string name);
// `core::write_file_atomic`, off the loop.
asio::awaitable<void> write_file(std::filesystem::path path, std::string content);
asio::awaitable<void> meta(RunContext& ctx, int phase, std::string status,
                           std::optional<std::string> summary = std::nullopt);
// Any other blocking job, off the loop.
asio::awaitable<void> off_loop(std::function<void()> job);
// Waits until the status writer's writes queued before this call (the phases' statuses and the
// meta copies) have landed, for at most `kStatusLandBound` of real time. False when the bound
// passed first.
inline constexpr std::chrono::seconds kStatusLandBound{10};
asio::awaitable<bool> status_writes_landed();
// `phases::emit_validated_link`, its store write counted as an off-loop job.
asio::awaitable<bool> publish_link(int phase, std::string agent, std::string url, std::string label,
                                   std::string link_kind = "");
// "/documents?open=<research id>:<doc>", "/documents" without a research document.
std::string in_app_link(const std::string& doc);
// "chatgpt" -> "ChatGPT"; a key outside the three stays as it is.
std::string display_name(const std::string& key);
long long seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace zv::run::stage
