// The narrator loop on simulated time with a scripted text call: the cadence and the first
// tick, the rate-limit back-off, the failure warning, the phase template, the agent lines and
// their fallbacks, the pause, the model switches, the key mend, the holder's re-arm, a crash.
#include "loop_fixture.hpp"

#include "phases/narrator/fallback.hpp"

namespace zv::phases::test {
namespace {

Result ok(const std::string& t) { return {t, 200}; }
const std::string kPhase2Template = "Zelvane is in parallel deep research across ChatGPT, Gemini, and Claude.";

std::vector<double> ats(const std::vector<Call>& calls, double t0 = 0) {
  std::vector<double> out;
  for (const auto& c : calls) out.push_back(c.at - t0);
  return out;
}

// Agent events for every agent, so that none of them is quiet in the next 30 s.
void agents_busy() {
  for (const char* a : {"chatgpt", "gemini", "claude"})
    NarratorLoopTest::emit("agent_progress", 2, a, Record{{"status", "searching"}});
}

TEST_F(NarratorLoopTest, FirstTickAndCadence) {
  answer = [](const Call&, Record*) { return ok("The pipeline is drafting the research brief now."); };
  run(1, 20s);
  EXPECT_EQ(ats(calls_of("phase")), (std::vector<double>{6, 12, 18}));
  EXPECT_EQ(texts("phase_narration"), std::vector<std::string>{"The pipeline is drafting the research brief now."});
  const Call first = calls_of("phase")[0];
  EXPECT_EQ(first.user, "Recent events (newest last):\n[none]");  // an empty window is asked too
  EXPECT_EQ(first.key, "gk-narrator");
  EXPECT_TRUE(first.use_gemini);
  EXPECT_EQ(first.max_tokens, 200);
  EXPECT_TRUE(calls_of("agent:chatgpt").empty());  // no events, no status: no agent line

  calls.clear();
  const double t0 = clock.seconds();
  run(3, 45s + clock.elapsed());
  EXPECT_EQ(ats(calls_of("phase"), t0), (std::vector<double>{20, 40}));
}

TEST_F(NarratorLoopTest, RateLimitBackoff) {
  // A 429 on the phase call: three sleeps of 15 s, then the cadence.
  int n = 0;
  answer = [&](const Call&, Record*) { return ++n == 1 ? Result("", 429) : ok("The agents are reading their sources now."); };
  run(2, 60s);
  const auto s = clock.sleep_seconds();
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(std::vector<double>(s.begin(), s.begin() + 5), (std::vector<double>{6, 15, 15, 15, 6}));
  EXPECT_EQ(ats(calls_of("phase")).front(), 6);
  EXPECT_EQ(ats(calls_of("phase")), (std::vector<double>{6, 21, 36, 51, 57}));

  // A 429 on the gemini agent call: chatgpt has its line, claude none, and the back-off.
  calls.clear();
  clock.clear_sleeps();
  cloud::detail::clear_recent_events();
  agents_busy();
  answer = [](const Call& c, Record*) {
    if (c.kind() == "phase") return ok("The agents are reading their sources now.");
    if (c.kind() == "agent:chatgpt") return ok("ChatGPT is reading battery chemistry sources.");
    if (c.kind() == "agent:gemini") return Result("", 429);
    return ok("Claude is drafting the artifact outline.");
  };
  run(2, 7s + clock.elapsed());
  EXPECT_EQ(texts("agent_narration", "chatgpt"), std::vector<std::string>{"ChatGPT is reading battery chemistry sources."});
  EXPECT_TRUE(texts("agent_narration", "claude").empty());
  EXPECT_TRUE(calls_of("agent:claude").empty());
  EXPECT_TRUE(calls_of("tier3:gemini").empty());
  EXPECT_EQ(clock.sleep_seconds(), (std::vector<double>{6, 15}));
}

TEST_F(NarratorLoopTest, FailureWarningOncePerStreak) {
  const std::vector<Result> script = {{std::nullopt, 0}, {"", 500}, {"x", 503}, ok("The pipeline is uploading the reports now."),
                                      {std::nullopt, 0}};
  size_t n = 0;
  answer = [&](const Call&, Record*) { return n < script.size() ? script[n++] : Result(std::nullopt, 0); };
  const std::string out = run(3, 101s);
  const auto lines = core::test::lines_with(out, "[narrator]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] [narrator] narrator call failed status=0 (use_gemini=True, primary=gemini-narr, "
                      "fallback=haiku-narr) \u2014 phase narration silent until resolved. Check GEMINI_API_KEY or "
                      "ANTHROPIC_API_KEY.");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(texts("phase_narration"), std::vector<std::string>{"The pipeline is uploading the reports now."});
}

TEST_F(NarratorLoopTest, PhaseTemplateAndCleaning) {
  // SKIP, a refusal and a question give the template, published once; a real line in between
  // lets it through again.
  const std::vector<std::string> script = {"\"SKIP\"", "I cannot narrate this without more data.", "Is it done?",
                                           "`The agents are reading forty sources.`", "Output: SKIP"};
  size_t n = 0;
  answer = [&](const Call& c, Record*) {
    return c.kind() == "phase" && n < script.size() ? ok(script[n++]) : Result(std::nullopt, 0);
  };
  run(2, 31s);
  EXPECT_EQ(texts("phase_narration"),
            (std::vector<std::string>{kPhase2Template, "The agents are reading forty sources.", kPhase2Template}));

  // Only quotes and backticks: no phase line, but the agents still run.
  cloud::detail::clear_recent_events();
  calls.clear();
  agents_busy();
  answer = [](const Call& c, Record*) {
    if (c.kind() == "phase") return ok(" \"`` \" ");
    return ok("The agent is mapping sources about battery chemistry.");
  };
  run(2, 7s + clock.elapsed());
  EXPECT_TRUE(texts("phase_narration").empty());
  EXPECT_EQ(texts("agent_narration").size(), 3u);
}

TEST_F(NarratorLoopTest, QuietAgentAndOwnLines) {
  emit("agent_progress", 2, "gemini", Record{{"status", "searching"}, {"source_urls", Record::array({"https://a.org/x"})}});
  answer = [](const Call& c, Record*) {
    if (c.kind() == "phase") return ok("The agents are reading sources.");
    if (c.kind() == "agent:gemini") return ok("Gemini is reading sources on a.org about batteries.");
    if (c.kind() == "tier3:gemini") return ok("Gemini is browsing fresh sources into its activity panel.");
    return Result(std::nullopt, 0);
  };
  run(2, 67s);
  // Tier 2 while its event is in the window (and then its own line keeps it busy until 36 s),
  // nothing while quiet before 60 s, then a fallback line, then Tier 2 again on its own line.
  std::vector<std::string> kinds;
  for (const auto& c : calls)
    if (c.kind() != "phase") kinds.push_back(c.kind() + "@" + std::to_string(static_cast<int>(c.at)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent:gemini@6", "agent:gemini@12", "agent:gemini@18", "agent:gemini@24",
                                              "agent:gemini@30", "agent:gemini@36", "tier3:gemini@60", "agent:gemini@66"}));
  const auto lines = testkit::recent_events_of("agent_narration");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["data"], Record({{"text", "Gemini is reading sources on a.org about batteries."}}));
  EXPECT_EQ(lines[1]["data"], Record({{"text", "Gemini is browsing fresh sources into its activity panel."}, {"fallback", true}}));
  EXPECT_EQ(lines[2]["data"], lines[0]["data"]);  // not a paraphrase of the fallback line
  const auto tier3 = calls_of("tier3:gemini");
  EXPECT_NE(tier3[0].system.find("Last known status: searching."), std::string::npos);
  EXPECT_EQ(tier3[0].system.find("Recently visited hosts"), std::string::npos);  // the window had no hosts by then
  EXPECT_NE(calls_of("agent:gemini").back().user.find("- agent_narration ph=2 | agent=gemini"), std::string::npos);
  EXPECT_TRUE(calls_of("agent:chatgpt").empty());
  EXPECT_TRUE(calls_of("tier3:claude").empty());
}

TEST_F(NarratorLoopTest, AgentFallbacksAndParaphrase) {
  _tier4_counter.clear();
  const std::vector<std::string> lines = {
      "ChatGPT is reading sources about battery chemistry",   // published
      "ChatGPT keeps reading sources about battery chemistry",  // 6/7 alike: dropped
      "SKIP",                                                   // Tier 3 then Tier 4
  };
  size_t n = 0;
  answer = [&](const Call& c, Record*) {
    if (c.kind() == "agent:chatgpt") return ok(n < lines.size() ? lines[n++] : "SKIP");
    if (c.kind() == "tier3:chatgpt") return Result("", 500);
    return ok("The agents are reading sources.");
  };
  for (int i = 0; i < 4; ++i) emit("agent_progress", 2, "chatgpt", Record{{"status", "reading"}});
  run(2, 19s);
  EXPECT_EQ(texts("agent_narration", "chatgpt"),
            (std::vector<std::string>{"ChatGPT is reading sources about battery chemistry",
                                      AGENT_TIER4_VARIANTS().at({"chatgpt", 2})[0]}));
  EXPECT_EQ(calls_of("tier3:chatgpt").size(), 1u);
  EXPECT_NE(calls_of("agent:chatgpt")[1].user.find("PREVIOUS NARRATION"), std::string::npos);
}

TEST_F(NarratorLoopTest, NoCallWhilePaused) {
  int n = 0;
  answer = [&](const Call&, Record*) { return ++n == 1 ? Result("", 429) : ok("The pipeline is reading sources."); };
  clock.at(7s, [] { control::_controls.request_pause("user"); });
  clock.at(55s, [] { control::_controls.request_resume(); });
  run(2, 60s);
  // The back-off counts down while paused; the calls come only before and after the pause.
  const auto s = clock.sleep_seconds();
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(std::vector<double>(s.begin(), s.begin() + 6), (std::vector<double>{6, 15, 15, 15, 6, 6}));
  EXPECT_EQ(ats(calls_of("phase")), (std::vector<double>{6, 57}));
}

TEST_F(NarratorLoopTest, SwitchesAndTheKeyMend) {
  answer = [](const Call&, Record*) { return ok("The pipeline is reading sources."); };
  struct Row {
    std::optional<std::string> haiku;
    bool use_gemini;
  };
  for (const Row& r : {Row{std::nullopt, true}, Row{"", false}, Row{"1", false}, Row{"0", true}, Row{" 0", false},
                       Row{"FALSE", true}}) {
    SCOPED_TRACE(r.haiku.value_or("unset"));
    testkit::ScopedEnv h("VX_NARRATOR_USE_HAIKU", r.haiku);
    calls.clear();
    run(2, 7s + clock.elapsed());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].use_gemini, r.use_gemini);
  }

  // No Gemini key: the default ends at once; Claude-only narrates without it.
  testkit::ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
  calls.clear();
  const double t0 = clock.seconds();
  run(2, 100s + clock.elapsed());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ended_at, t0);  // ended by itself
  testkit::ScopedEnv claude_only("VX_NARRATOR_USE_HAIKU", "1");
  cloud::detail::clear_recent_events();
  run(2, 7s + clock.elapsed());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].use_gemini);
  EXPECT_EQ(calls[0].key, "");
  EXPECT_EQ(texts("phase_narration"), std::vector<std::string>{"The pipeline is reading sources."});
}

TEST_F(NarratorLoopTest, HolderRearmAndCrash) {
  // After an answer Gemini gave, the downgrade flag is cleared; after Claude's it stays.
  std::vector<bool> flags_seen;
  int n = 0;
  answer = [&](const Call&, Record* holder) {
    flags_seen.push_back((*holder)["gemini_downgrade_logged"].get<bool>());
    (*holder)["gemini_downgrade_logged"] = true;
    (*holder)["last_vendor"] = ++n == 1 ? "gemini" : "haiku";
    return ok("The pipeline is reading sources number " + std::to_string(n) + " now.");
  };
  run(3, 61s);
  EXPECT_EQ(flags_seen, (std::vector<bool>{false, false, true}));

  answer = [](const Call&, Record*) -> Result { throw std::runtime_error("boom"); };
  const double t0 = clock.seconds();
  const std::string out = run(2, 100s + clock.elapsed());
  EXPECT_EQ(core::test::lines_with(out, "[narrator]"),
            std::vector<std::string>{"[WARN] [narrator] loop crashed (boom) \u2014 narration stopped for phase 2"});
  EXPECT_EQ(ended_at, t0 + 6);
}

asio::awaitable<void> tier3_into(NarratorCalls calls, std::string akey, int ph, std::string* out) {
  std::vector<std::string> hosts;
  *out = co_await _realistic_fallback(std::move(calls), std::move(akey), ph, 750, "searching", std::move(hosts));
}

TEST_F(NarratorLoopTest, Tier3TextsAndRejections) {
  const std::string s150 = "Gemini is reading " + std::string(131, 'x') + ".";
  const std::string s161 = "Gemini is reading " + std::string(142, 'x') + ".";
  struct Case {
    std::string akey;
    int ph;
    Result reply;
    std::string want;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"gemini", 1, ok("Gemini is reading sources."), "", 0},
      {"claude", 1, ok("Claude is reading sources."), "", 0},
      {"chatgpt", 0, ok("ChatGPT is reading sources."), "", 0},
      {"chatgpt", 3, ok("ChatGPT is reading sources."), "", 0},
      {"gemini", 2, ok("\"SKIP\""), "", 1},
      {"gemini", 2, ok("Output: SKIP"), "", 1},
      {"gemini", 2, ok("Gemini is reading which of the sources?"), "", 1},
      {"gemini", 2, ok(s161), "", 1},
      {"gemini", 2, Result("", 429), "", 1},
      {"gemini", 2, Result("Gemini is reading forty sources now.", 500), "", 1},
      {"gemini", 2, Result(std::nullopt, 0), "", 1},
      {"gemini", 2, ok(s150), s150.substr(0, 140), 1},
      {"gemini", 2, ok("  \"`Gemini is weaving the sources together.`\"  "), "Gemini is weaving the sources together.", 1},
      {"gemini", 2, ok("'Gemini is weaving the sources together.'"), "'Gemini is weaving the sources together.'", 1},
  };
  auto holder = std::make_shared<Record>(Record{{"gemini_downgrade_logged", false}, {"last_vendor", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.akey + std::to_string(c.ph) + " " + c.reply.first.value_or("none"));
    calls.clear();
    answer = [&](const Call&, Record* h) {
      EXPECT_EQ(h, holder.get());
      return c.reply;
    };
    std::string got = "unset";
    asio::io_context ctx;
    task = core::Task::start(ctx.get_executor(), tier3_into({"gk-loop", false, holder}, c.akey, c.ph, &got));
    clock.drive(ctx, task);
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(calls[0].key, "gk-loop");
      EXPECT_FALSE(calls[0].use_gemini);
      EXPECT_EQ(calls[0].max_tokens, 200);
      EXPECT_TRUE(calls[0].user.starts_with("Narrate what the GEMINI agent is doing right now, at minute 12.5"));
    }
  }
}

}  // namespace
}  // namespace zv::phases::test
