#include "run/stage_util.hpp"

#include "cloud/connection.hpp"
#include "cloud/end_writes.hpp"
#include "cloud/documents.hpp"
#include "cloud/events.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "control/cli_reader.hpp"
#include "control/controls.hpp"
#include "control/sentinels.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "phases/links/links.hpp"
#include "run/meta.hpp"

namespace zv::run::stage {

std::atomic<int> off_loop_in_flight{0};

namespace {
struct InFlight {
  InFlight() { ++off_loop_in_flight; }
  ~InFlight() { --off_loop_in_flight; }
};
}  // namespace

void event(const char* type, int phase, Record data) { cloud::emit_event(type, Record(phase), {}, std::move(data)); }

void stopped(int phase, const std::string& reason, Record data) {
  Record d{{"reason", reason}};
  for (auto& [k, v] : data.items()) d[k] = v;
  event("pipeline_stopped", phase, std::move(d));
}

void outside_stop_end(RunContext& ctx, int phase, const std::string& reason, Record data) {
  std::error_code ec;
  if (ctx.queue_dir.empty() || !std::filesystem::exists(ctx.queue_dir / ".stop", ec)) return;
  if (cloud::pipeline_stops_emitted() == ctx.stops_before_run) {
    // Its announcement takes the card with it, in order behind the card's own write.
    try {
      stopped(phase, reason, std::move(data));
      return;
    } catch (const std::exception& e) {
      core::log(std::string("stop exit: stop event failed: ") + e.what(), "WARN");
    }
  }
  cloud::_clear_pending_decision();
}

asio::awaitable<void> stop_exit(RunContext& ctx, int phase, std::string reason, Record data,
                                std::optional<std::string> summary) {
  if (ctx.stop_written) co_return;
  // A stop that is not the user's (an update's, a cancel's, a reset's) ends the run by its own
  // road: nothing is written here, and the run's end is left to the guard, which keeps an
  // update's run resumable and a cancel's end as the cancel wrote it.
  if (control::_controls.is_stop() && !control::_controls.user_stop) {
    core::log("stop exit in Phase " + std::to_string(phase) + ": the stop is not the user's — the run is left as it stands");
    outside_stop_end(ctx, phase, reason, std::move(data));
    co_return;
  }
  ctx.stop_written = true;
  const bool discard = control::_controls.discarded;
  const std::string status = discard ? "terminated_by_user_discard" : "stopped";
  // What the user sees first, each write on its own: a local write that fails never keeps the
  // research from its final status.
  try {
    Record fields{{"status", status}, {"phase", phase}, {"currentPhase", phase}};
    if (summary) fields["summary"] = *summary;
    // Through the outbox: kept on disk and tried until it lands, so a refusing store or a kill
    // right after cannot lose the user's Stop; with the client dropped, it waits for one.
    const auto id = cloud::current_run_identity();
    if (id.set()) {
      cloud::StatusEnd end;
      end.patch = std::move(fields);
      end.over_final = true;
      end.what = "stop";
      auto entry = cloud::status_end_entry(id.uid, id.research_id, end);
      InFlight busy;
      const auto ended = co_await cloud::end_write(std::move(entry), cloud::kEndWriteWait);
      if (!ended)
        core::log("stop exit: the research's status is not written yet — the outbox keeps trying it", "WARN");
    }
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("stop exit: research status write failed: ") + e.what(), "WARN");
  }
  // A discard has announced its end already ("pipeline_complete"); a card it leaves goes, in order
  // behind the card's own write, as the stop's announcement would take it.
  if (discard) cloud::_clear_pending_decision();
  if (!discard && cloud::pipeline_stops_emitted() == ctx.stops_before_run) {
    try {
      stopped(phase, reason, std::move(data));
    } catch (const std::exception& e) {
      core::log(std::string("stop exit: stop event failed: ") + e.what(), "WARN");
    }
  }
  if (ctx.queue_dir.empty()) co_return;
  try {
    co_await meta(ctx, phase, status, summary);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("stop exit: meta.json write failed: ") + e.what(), "WARN");
  }
  try {
    ctx.update_delivery(Record{{"status", "stopped"}});
  } catch (const std::exception& e) {
    core::log(std::string("stop exit: delivery.json write failed: ") + e.what(), "WARN");
  }
}

bool stop_ends_research(const RunContext& ctx) {
  if (control::_controls.user_stop) return true;
  std::error_code ec;
  return !ctx.queue_dir.empty() && std::filesystem::exists(ctx.queue_dir / control::kStopSentinel, ec);
}

asio::awaitable<bool> stage_stop(RunContext& ctx, int phase, std::string reason) {
  const bool ends = stop_ends_research(ctx);
  co_await stop_exit(ctx, phase, std::move(reason));
  ctx.ended = true;
  co_return ends;
}

asio::awaitable<bool> end_at_card(RunContext& ctx, int phase, const std::string& decision, const std::string& where) {
  if (decision == "stop") co_return co_await stage_stop(ctx, phase, "user_stop" + where);
  stopped(phase, "user_" + decision + where);
  ctx.ended = true;
  co_return true;
}

std::string end_summary(const std::string& reason) {
  if (reason == "no_brief_for_phase2") return "No brief to research";
  if (reason.starts_with("all_agents_skipped")) return "Every research agent was skipped";
  if (reason == "manual_brief_wait_backstop_3h") return "No brief arrived within 3 hours";
  if (reason == "manual_brief_at_terminal") return "No brief to research: give one with -b FILE";
  if (reason.starts_with("user_timeout"))
    // At the terminal with no key to come, the card ended at once: no time ran out.
    return control::_no_key_can_come() ? "No answer could come to a card (standard input is not a terminal or "
                                         "at its end)"
                                       : "No answer to a card within its time";
  return "The run ended here";
}

std::string shell_word(const std::string& text) {
  static const std::string plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
  if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
  std::string word = "'";
  for (char ch : text) word += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return word + "'";
}

std::string resume_command(const std::filesystem::path& queue_dir) {
  std::error_code ec;
  const bool in_queues = std::filesystem::equivalent(queue_dir.parent_path(), core::_queues_dir(), ec);
  const std::string folder = in_queues ? queue_dir.filename().string() : queue_dir.string();
  std::string line = core::_PROG;
  if (core::WORKER_ID != 1) line += " --worker-id " + std::to_string(core::WORKER_ID);
  // One word with its option: a name that starts with a dash stays the option's value.
  return line + " " + shell_word("--resume=" + folder);
}

Record partial_agents(const std::filesystem::path& queue_dir) {
  Record partial = Record::array();
  for (const char* name : {"ChatGPT", "Gemini", "Claude"}) {
    const auto f = queue_dir / "documents" / (core::to_lower_ascii(name) + ".md");
    std::error_code ec;
    if (std::filesystem::exists(f, ec) && std::filesystem::file_size(f, ec) > 100) partial.push_back(name);
  }
  return partial;
}

asio::awaitable<void> research(Record fields) {
  auto job = [fields = std::move(fields)] { cloud::_update_firestore_research(fields); };
  InFlight busy;
  co_await core::run_blocking(std::move(job));
}

asio::awaitable<bool> save_document(std::string type, std::string content, std::string name) {
  auto job = [type = std::move(type), content = std::move(content), name = std::move(name)] {
    return cloud::save_document_to_firestore(type, content, name);
  };
  InFlight busy;
  co_return co_await core::run_blocking(std::move(job));
}

asio::awaitable<void> write_file(std::filesystem::path path, std::string content) {
  auto job = [path = std::move(path), content = std::move(content)] {
    std::filesystem::create_directories(path.parent_path());
    core::write_file_atomic(path, content);
  };
  InFlight busy;
  co_await core::run_blocking(std::move(job));
}

asio::awaitable<void> meta(RunContext& ctx, int phase, std::string status, std::optional<std::string> summary) {
  InFlight busy;
  co_await save_meta_async(ctx.queue_dir, ctx.params.topic, phase, std::move(status), std::move(summary));
}

asio::awaitable<void> off_loop(std::function<void()> job) {
  InFlight busy;
  co_await core::run_blocking(std::move(job));
}

asio::awaitable<bool> status_writes_landed() {
  auto landed = std::make_shared<core::Event>();
  cloud::status_writer().post([landed] { landed->set(); });
  InFlight busy;
  co_return co_await landed->wait(core::io_bound(kStatusLandBound));
}

asio::awaitable<bool> publish_link(int phase, std::string agent, std::string url, std::string label,
                                   std::string link_kind) {
  InFlight busy;
  co_return co_await phases::emit_validated_link(phase, std::move(agent), std::move(url), std::move(label),
                                                 std::move(link_kind));
}

std::string in_app_link(const std::string& doc) {
  const std::string rid = cloud::_fb_research_id();
  return rid.empty() ? "/documents" : "/documents?open=" + rid + ":" + doc;
}

std::string display_name(const std::string& key) {
  if (key == "chatgpt") return "ChatGPT";
  if (key == "gemini") return "Gemini";
  if (key == "claude") return "Claude";
  return key;
}

long long seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(core::wait_clock().now() - start).count();
}

}  // namespace zv::run::stage
