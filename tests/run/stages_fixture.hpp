// The run's stages offline: a run folder under the armed run's name, the
// phase work scripted through the stages' call table, simulated time that holds still while
// a stage's file or store job runs off the loop.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "run/stage_util.hpp"
#include "run/stages.hpp"
#include "tests/control/cards_fixture.hpp"
#include "testkit/records.hpp"
#include "testkit/sim_clock.hpp"

namespace zv::run::test {

class StagesTest : public control::test::OfflineCardsTest {
 public:
 public:
  void SetUp() override {
    // A program folder of its own: other test processes share the default one.
    core::_set_program_dir_for_tests(program_dir.path());
    control::test::OfflineCardsTest::SetUp();
    control::_controls.reset();
    control::_runtime.reset();
    dir = core::_queues_dir() / "run_20260101_120000";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "documents");
    ctx = RunContext();
    topics.clear();
    briefs.clear();
    agent_lists.clear();
    p1_script.clear();
    p2_script.clear();
    browsers_started = 0;
    on_browser_start = {};
    upload_script.clear();
    upload_inputs.clear();
    upload_results.clear();
    link_script.clear();
    extractions = 0;
    login_wall.reset();
    audio_script.clear();
    audio_calls.clear();
    failure.clear();
    clock.~SimClock();
    new (&clock) testkit::SimClock();
    ctx.queue_dir = dir;
    ctx.params.topic = "Tidal power";
    ctx.pipeline_config = Record{{"agents", Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}}};
    ctx.cfg.agents_cfg = ctx.pipeline_config["agents"];
    StagePhaseCalls calls;
    calls.run_phase1 = [this](phases::Phase1Args a) -> asio::awaitable<std::optional<phases::Phase1Result>> {
      topics.push_back(a.topic);
      if (p1_script.empty()) co_return std::nullopt;
      auto step = p1_script.front();
      p1_script.pop_front();
      co_return co_await step(a);
    };
    calls.run_phase2 = [this](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string brief, bool,
                              std::optional<std::vector<std::string>> agents)
        -> asio::awaitable<phases::NamedMap<phases::AgentResult>> {
      briefs.push_back(brief);
      agent_lists.push_back(agents.value_or(std::vector<std::string>{}));
      if (p2_script.empty()) co_return phases::NamedMap<phases::AgentResult>{};
      auto step = p2_script.front();
      p2_script.pop_front();
      co_return co_await step();
    };
    calls.start_browser = [this]() -> asio::awaitable<std::shared_ptr<browser::Browser>> {
      ++browsers_started;
      if (on_browser_start) on_browser_start();
      co_return std::make_shared<browser::Browser>(dir / "profile", true);
    };
    calls.run_phase3_upload = [this](browser::BrowserPtr, const core::llm::AnthropicClient*,
                                     const phases::NamedMap<phases::AgentResult>* results, std::string,
                                     std::filesystem::path, bool) -> asio::awaitable<Record> {
      upload_results.push_back(results ? to_names(*results) : Record());
      upload_inputs.push_back(testkit::keys_of(upload_results.back()));
      if (upload_script.empty()) co_return Record{{"links", Record::object()}, {"notebook_url", ""}};
      auto step = upload_script.front();
      upload_script.pop_front();
      co_return co_await step();
    };
    calls.extract_notebook_link = [this](browser::BrowserPtr, const core::llm::AnthropicClient*,
                                         phases::LinkExtractOptions) -> asio::awaitable<phases::LinkResult> {
      ++extractions;
      if (link_script.empty()) co_return phases::LinkResult{.error = "no share dialog"};
      auto r = link_script.front();
      link_script.pop_front();
      co_return r;
    };
    calls.notebook_login_wall = [this](browser::BrowserPtr) -> asio::awaitable<std::optional<std::string>> {
      co_return login_wall;
    };
    calls.run_phase3_audio = [this](browser::BrowserPtr, const core::llm::AnthropicClient*, std::string notebook,
                                    std::filesystem::path, bool, std::string length,
                                    bool prefer_existing) -> asio::awaitable<Record> {
      audio_calls.push_back({notebook, length, prefer_existing, clock.now()});
      if (audio_script.empty()) co_return Record{{"audio_path", nullptr}, {"audio_overview_url", ""}};
      auto step = audio_script.front();
      audio_script.pop_front();
      co_return co_await step();
    };
    set_stage_phase_calls(std::move(calls));
  }
  void TearDown() override {
    set_stage_phase_calls(default_stage_phase_calls());
    control::_controls.reset();
    control::test::OfflineCardsTest::TearDown();
    core::_set_program_dir_for_tests({});
  }

  // Runs `aw` on simulated time.
  // The loop outlives every test: a blocking-pool thread may still drop its hold on the
  // executor after the stage has resumed.
  void run(asio::awaitable<void> aw) {
    static auto* loop = new asio::io_context;
    asio::io_context& io = *loop;
    clock.hold = [] { return stage::off_loop_in_flight.load() > 0; };
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    clock.run(io);
    try {
      fut.get();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  std::string file(const std::filesystem::path& p) const { return core::read_file(p).value_or("<none>"); }
  Record json(const std::filesystem::path& p) const {
    auto t = core::read_file(p);
    return t ? Record::parse(*t) : Record();
  }
  static std::vector<std::string> reasons(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of(type))
      out.push_back(e.contains("data") && e["data"].contains("reason") ? e["data"]["reason"].get<std::string>() : "");
    return out;
  }
  static std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of("phase_complete")) out.push_back(e["data"].value("summary", ""));
    return out;
  }

  using P1Step = std::function<asio::awaitable<std::optional<phases::Phase1Result>>(const phases::Phase1Args&)>;
  using P2Step = std::function<asio::awaitable<phases::NamedMap<phases::AgentResult>>()>;
  static P1Step brief(std::string text, std::string url = "", std::function<void()> also = {}) {
    return [text, url, also](const phases::Phase1Args&) -> asio::awaitable<std::optional<phases::Phase1Result>> {
      if (also) also();
      co_return phases::Phase1Result{text, url, {}};
    };
  }

  using Step = std::function<asio::awaitable<Record>()>;
  // A phase call's result at once.
  static Step gives(Record r) {
    return [r]() -> asio::awaitable<Record> { co_return r; };
  }
  struct AudioCall {
    std::string notebook, length;
    bool prefer_existing;
    std::chrono::steady_clock::time_point at;
  };
  static Record to_names(const phases::NamedMap<phases::AgentResult>& results) {
    Record out = Record::object();
    for (const auto& [name, r] : results) out[name] = r.record;
    return out;
  }

  testkit::TempDir program_dir;
  testkit::SimClock clock;
  std::filesystem::path dir;
  RunContext ctx;
  std::deque<P1Step> p1_script;
  std::deque<P2Step> p2_script;
  std::vector<std::string> topics, briefs;
  std::vector<std::vector<std::string>> agent_lists;
  int browsers_started = 0;
  std::function<void()> on_browser_start;
  std::deque<Step> upload_script, audio_script;
  std::vector<std::vector<std::string>> upload_inputs;  // the result names each upload got
  std::vector<Record> upload_results;                   // and the results themselves
  std::deque<phases::LinkResult> link_script;
  int extractions = 0;
  std::optional<std::string> login_wall;
  std::vector<AudioCall> audio_calls;
  std::string failure;  // what a stage raised
};

}  // namespace zv::run::test
