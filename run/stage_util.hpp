// What the phase stages share: their events, the research document writes off the loop, the
// brief file and documents, the in-app links.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/record.hpp"
#include "run/pipeline.hpp"

namespace zv::run::stage {

// The stages' off-loop jobs in flight (a simulated clock holds still while one runs).
extern std::atomic<int> off_loop_in_flight;

void event(const char* type, int phase, Record data = Record::object());
void stopped(int phase, const std::string& reason, Record data = Record::object());
// The exit of a run the user stopped, written once per run whatever road the stop took: the
// meta record and the delivery record "stopped", "pipeline_stopped" for `phase` with `reason`
// and `data` unless the run announced its stop already, and the research document's
// {`status` "stopped", `phase`}. A discard keeps the web app's "terminated_by_user_discard".
// What the phase saved stays as it is.
asio::awaitable<void> stop_exit(RunContext& ctx, int phase, std::string reason, Record data = Record::object());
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
// `phases::emit_validated_link`, its store write counted as an off-loop job.
asio::awaitable<bool> publish_link(int phase, std::string agent, std::string url, std::string label,
                                   std::string link_kind = "");
// "/documents?open=<research id>:<doc>", "/documents" without a research document.
std::string in_app_link(const std::string& doc);
// "chatgpt" -> "ChatGPT"; a key outside the three stays as it is.
std::string display_name(const std::string& key);
long long seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace zv::run::stage
