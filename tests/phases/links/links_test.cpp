// The link policy (the shape every platform link must have), the share-link record, and the
// retrying extraction with scripted extractors on a loop with simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tests/core/capture.hpp"
#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "core/clipboard.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "phases/links/links.hpp"
#include "tests/testkit/sim_clock.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using core::test::captured;
using core::test::log_tails;

const char* const kUnknownPlatformWarn = "[WARN] validate_link: unknown platform '";

TEST(ValidateLink, PlatformShapesAndRejections) {
  struct Case {
    const char* platform;
    std::string url;
    bool want;
    bool warns = false;
  } cases[] = {
      // Each platform's accepted shapes, under its key in any case and with spaces.
      {"ChatGPT", "https://chatgpt.com/share/6a1b-22cd", true},
      {"chatgpt", "https://chatgpt.com/share/6a1b-22cd", true},
      {"chat gpt", "https://chatgpt.com/share/6a1b-22cd", true},
      {" CHATGPT ", "https://chatgpt.com/share/6a1b-22cd?x=1#top", true},
      {"chatgpt", "https://www.chatgpt.com/share/abc", true},
      {"chatgpt", "https://chatgpt.com:443/share/abc", true},
      {"gemini", "https://gemini.google.com/share/0f1e2d", true},
      {"Gemini", "https://gemini.google.com/share", true},
      {"gemini", "https://g.co/gemini/share/0f1e2d", true},
      {"claude", "https://claude.site/artifacts/5c9e", true},
      {"Claude", "https://claude.site/public/artifacts/5c9e", true},
      {"notebooklm", "https://notebooklm.google.com/notebook/9f8e7d", true},
      {"NotebookLM", "https://notebooklm.google.com/notebook/9f8e7d", true},
      {"Notebook LM", "https://notebooklm.google.com/notebook/9f8e7d/source/1", true},
      {"youtube", "https://youtu.be/dQw4w9WgXcQ", true},
      {"YouTube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ", true},
      {"youtube", "https://m.youtube.com/watch?v=dQw4w9WgXcQ&t=30", true},
      {"youtube", "https://youtube.com/watch?v=x", true},
      {"gdocs", "https://docs.google.com/document/d/1AbC/edit", true},
      // A link of one platform is no link of another.
      {"gemini", "https://chatgpt.com/share/6a1b-22cd", false},
      {"claude", "https://claude.ai/share/abc", false},
      {"gemini", "https://google.com/share/abc", false},
      // The bad fragments reject whatever the platform.
      {"gemini", "https://gemini.google.com/app/5f2a", false},
      {"chatgpt", "https://chatgpt.com/c/6a1b", false},
      {"gemini", "https://chatgpt.com/c/6a1b", false},
      {"chatgpt", "https://chatgpt.com/share/x?next=chatgpt.com/c/1", false},
      {"chatgpt", "https://chatgpt.com/?model=gpt", false},
      {"claude", "https://claude.ai/new", false},
      {"claude", "https://claude.site/artifacts/x?from=claude.ai/chat/1", false},
      {"youtube", "https://studio.youtube.com/video/abc/edit", false},
      {"gdocs", "https://docs.google.com/document/d/x?continue=mail.google.com", false},
      {"notebooklm", "https://accounts.google.com/notebook/abc", false},
      // Scheme: lower-case https only.
      {"chatgpt", "HTTPS://chatgpt.com/share/abc", false},
      {"chatgpt", "Https://chatgpt.com/share/abc", false},
      {"chatgpt", "http://chatgpt.com/share/abc", false},
      {"chatgpt", "chatgpt.com/share/abc", false},
      {"notebooklm", "http://notebooklm.google.com/notebook/abc", false},
      {"chatgpt", "", false},
      // Unknown keys: the service's two-word name is not "gdocs".
      {"Google Docs", "https://docs.google.com/document/d/1AbC/edit", false, true},
      {"", "https://chatgpt.com/share/abc", false, true},
      {"myspace", "https://myspace.example/share/abc", false, true},
      // The hardened shapes: an accepted fragment elsewhere in the text, look-alike hosts,
      // user info, ports, white space, dot segments and backslashes.
      {"chatgpt", "https://x.example/?u=chatgpt.com/share/abc", false},
      {"chatgpt", "https://x.example/chatgpt.com/share/abc", false},
      {"youtube", "https://x.example/?r=youtube.com/watch?v=abc", false},
      {"youtube", "https://www.youtube.com/results?q=/watch?v=abc", false},
      {"youtube", "https://www.youtube.com/watchlater?v=abc", false},
      {"youtube", "https://www.youtube.com/watch?list=1&v=abc", false},
      {"youtube", "https://youtu.be", false},
      {"youtube", "https://youtu.be?v=1", false},
      {"chatgpt", "https://evilchatgpt.com/share/abc", false},
      {"chatgpt", "https://chatgpt.com.evil.example/share/abc", false},
      {"chatgpt", "https://chatgpt.com./share/abc", false},
      {"chatgpt", "https://www.chatgpt.com./share/abc", false},
      {"claude", "https://claude.site./artifacts/5c9e", false},
      {"notebooklm", "https://notebooklm.google.com./notebook/9f8e7d", false},
      {"chatgpt", "https://ChatGPT.com/share/abc", false},
      {"gemini", "https://gemini.google.com.evil.example/share/abc", false},
      {"gemini", "https://xg.co/gemini/share/abc", false},
      {"claude", "https://claude.site.evil.example/artifacts/abc", false},
      {"chatgpt", "https://chatgpt.com@evil.example/share/abc", false},
      {"chatgpt", "https://user@chatgpt.com/share/abc", false},
      {"chatgpt", "https://user:pw@chatgpt.com/share/abc", false},
      {"chatgpt", "https://@chatgpt.com/share/abc", false},
      {"notebooklm", "https://me@notebooklm.google.com/notebook/abc", false},
      {"chatgpt", "https://chatgpt.com:8443/share/abc", false},
      {"chatgpt", "https://chatgpt.com:80/share/abc", false},
      {"notebooklm", "https://notebooklm.google.com:444/notebook/abc", false},
      {"chatgpt", "https://chatgpt.com/share/a b", false},
      {"chatgpt", " https://chatgpt.com/share/abc", false},
      {"chatgpt", "https://chatgpt.com/share/abc\n", false},
      {"chatgpt", "https://chatgpt.com/share/abc\t", false},
      {"chatgpt", "https://chatgpt.com/share/../c/abc", false},
      {"chatgpt", "https://chatgpt.com/share/%2E%2e/c/abc", false},
      {"chatgpt", "https://chatgpt.com/share/./abc", false},
      {"chatgpt", "https://evil.example\\.chatgpt.com/share/abc", false},
      {"chatgpt", "https://chatgpt.com\\@evil.example/share/abc", false},
      {"chatgpt", "https://chatgpt.com/share/abc\\..\\c", false},
      // Control characters written percent-encoded, anywhere, in either case of hex digit.
      {"chatgpt", "https://chatgpt.com/share/abc%0d%0aSet-Cookie:x", false},
      {"chatgpt", "https://chatgpt.com/share/abc%00", false},
      {"chatgpt", "https://chatgpt.com/share/abc%1F", false},
      {"chatgpt", "https://chatgpt.com/share/abc%7f", false},
      {"gemini", "https://gemini.google.com/share/0f1e2d?x=%0A", false},
      {"chatgpt", "https://chatgpt.com/share/abc#%09", false},
      // Other escapes stay allowed, and a lone or short "%" is no escape.
      {"chatgpt", "https://chatgpt.com/share/abc?q=%20%7E%80", true},
      {"chatgpt", "https://chatgpt.com/share/abc?q=%", true},
      {"chatgpt", "https://chatgpt.com/share/abc?q=%0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " | " + c.url);
    bool got = false;
    std::string out = captured([&] { got = validate_link(c.platform, c.url); });
    EXPECT_EQ(got, c.want);
    if (c.warns) {
      EXPECT_EQ(log_tails(out),
                (std::vector<std::string>{std::string(kUnknownPlatformWarn) + c.platform +
                                          "' — rejecting " + c.url.substr(0, 60)}));
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ValidateLink, UnknownPlatformLineCutsTheUrlAt60Characters) {
  std::string url = "https://docs.google.com/document/d/" + std::string(80, 'x');
  std::string out = captured([&] { EXPECT_FALSE(validate_link("Google Docs", url)); });
  EXPECT_EQ(log_tails(out), (std::vector<std::string>{
                                "[WARN] validate_link: unknown platform 'Google Docs' — rejecting " +
                                url.substr(0, 60)}));
}

TEST(IsNotebooklmUrl, NotebookShapeOnGoogleHosts) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://notebooklm.google.com/notebook/9f8e7d", true},
      {"https://google.com/notebook/9f8e7d", true},
      {"https://a.b.google.com/notebook/x", true},
      {"  https://NotebookLM.Google.COM/notebook/9f8e7d \n", true},
      {"http://notebooklm.google.com/notebook/9f8e7d", true},
      {"HTTPS://notebooklm.google.com/notebook/9f8e7d", true},
      {"https://notebooklm.google.com/notebook/9f8e7d/source/3?x=1#y", true},
      {"https://notebooklm.google.com/notebook/", false},
      {"https://notebooklm.google.com/notebook", false},
      {"https://notebooklm.google.com/notebook//x", false},
      {"https://notebooklm.google.com/notebook/?x=1", false},
      {"https://notebooklm.google.com/notebook/#x", false},
      {"https://notebooklm.google.com/notebooks/x", false},
      {"https://notebooklm.google.com/x/notebook/y", false},
      {"ftp://notebooklm.google.com/notebook/x", false},
      {"https://notgoogle.com/notebook/x", false},
      {"https://google.com.evil.example/notebook/x", false},
      {"https://notebooklm.google.com./notebook/x", true},  // a tab's address in its fully qualified form
      {"https://notebooklm.google/notebook/x", false},
      {"notebooklm.google.com/notebook/x", false},
      {"not a url", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_notebooklm_url(c.url), c.want);
  }
}

TEST(LinkResultRecord, SuccessIgnoresVerifiedAndToDictHasThreeKeys) {
  struct Case {
    LinkResult r;
    bool success;
  } cases[] = {
      {LinkResult{}, false},
      {LinkResult{"https://chatgpt.com/share/a"}, true},
      {LinkResult{"https://chatgpt.com/share/a", "Brief", "chatgpt", false, "dialog gone"}, false},
      {LinkResult{.url = "https://chatgpt.com/share/a", .verified = false}, true},
      {LinkResult{.label = "x", .verified = true}, false},
      {LinkResult{.url = "u", .error = "", .cua_attempted = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.url + " / " + c.r.error);
    EXPECT_EQ(c.r.success(), c.success);
    Record d = c.r.to_dict();
    EXPECT_EQ(d.dump(), Record({{"url", c.r.url}, {"label", c.r.label}, {"verified", c.r.verified}})
                            .dump());
  }
  LinkResult positional{"u", "l", "p", true, "e", true};
  EXPECT_EQ(positional, (LinkResult{.url = "u",
                                    .label = "l",
                                    .platform = "p",
                                    .verified = true,
                                    .error = "e",
                                    .cua_attempted = true}));
  Record j = positional;
  EXPECT_EQ(j.dump(),
            R"({"url":"u","label":"l","platform":"p","verified":true,"error":"e","cua_attempted":true})");
  EXPECT_EQ(j.get<LinkResult>(), positional);
}

// ---- extract_with_retry --------------------------------------------------------------------

// One scripted attempt: a record to return or an error to raise.
struct Raise {
  std::string message;
};
// An attempt that waits for the clipboard lock as its step's own (the call's tally), then
// returns `result`.
struct WaitsForTheLock {
  LinkResult result;
};
using Step = std::variant<LinkResult, Raise, WaitsForTheLock>;

struct Script {
  std::vector<Step> steps;
  size_t calls = 0;
  std::vector<LinkExtractOptions> seen;
  std::vector<const core::llm::AnthropicClient*> clients;
};

asio::awaitable<LinkResult> scripted_attempt(std::shared_ptr<Script> script,
                                             const core::llm::AnthropicClient* client,
                                             LinkExtractOptions options) {
  size_t n = script->calls++;
  script->seen.push_back(options);
  script->clients.push_back(client);
  co_await core::throw_if_cancelled();
  const Step& step = script->steps.at(n);
  if (auto* r = std::get_if<Raise>(&step)) throw std::runtime_error(r->message);
  if (auto* w = std::get_if<WaitsForTheLock>(&step)) {
    try {
      (void)co_await core::acquire_clipboard_lock(options.clipboard_waits);
    } catch (const core::ClipboardBusy&) {
    }
    co_return w->result;
  }
  co_return std::get<LinkResult>(step);
}

LinkExtractor extractor(std::shared_ptr<Script> script) {
  return [script](browser::BrowserPtr, const core::llm::AnthropicClient* client,
                  LinkExtractOptions options) {
    return scripted_attempt(script, client, std::move(options));
  };
}

struct Call {
  std::string agent = "chatgpt";
  int max_retries = 3;
  double retry_delay = 3.0;
  LinkExtractOptions options;
};

asio::awaitable<void> run_extract(Call call, std::shared_ptr<Script> script,
                                  std::shared_ptr<std::optional<LinkResult>> out) {
  out->emplace(co_await extract_with_retry(2, call.agent, nullptr, nullptr, extractor(script),
                                           call.max_retries, call.retry_delay, call.options));
}

class ExtractWithRetryTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::detail::clear_recent_events();
    core::init_tracks("run_links");
  }
  void TearDown() override { core::clear_tracks(); }

  // Runs one call to its end under simulated time; what it logged.
  std::string run(Call call, std::vector<Step> steps) {
    script = std::make_shared<Script>();
    script->steps = std::move(steps);
    result = std::make_shared<std::optional<LinkResult>>();
    return captured([&] {
      task = core::Task::start(ctx.get_executor(), run_extract(call, script, result));
      clock.run(ctx);
    });
  }
  // The events of the ring as (type, phase, agent, data).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : core::_recent_events.items())
      out.push_back(e.value("type", "") + " " + e.value("agent", "") + " " +
                    e.value("data", Record::object()).dump());
    return out;
  }

  asio::io_context ctx;
  testkit::SimClock clock;
  core::Task task;
  std::shared_ptr<Script> script;
  std::shared_ptr<std::optional<LinkResult>> result;
};

TEST_F(ExtractWithRetryTest, SuccessOnTheSecondOfThreeAttempts) {
  const std::string url = "https://chatgpt.com/share/6a1b-22cd";
  std::string out = run({.options = {.label = "Research Brief", .verbose = true}},
                        {LinkResult{.platform = "chatgpt", .error = "share dialog did not open"},
                         LinkResult{.url = url, .platform = "chatgpt", .cua_attempted = true}});
  ASSERT_TRUE(task.done());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, (LinkResult{.url = url,
                                  .label = "",
                                  .platform = "chatgpt",
                                  .verified = true,
                                  .cua_attempted = true}));
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(link_extracting chatgpt {"attempt":1,"maxAttempts":3,"description":"Reading ChatGPT's share link…"})",
          R"(agent_progress chatgpt {"status":"extracting","stage":"link","progress":"Reading ChatGPT's share link…"})",
          R"(link_extract_retry chatgpt {"attempt":1,"maxAttempts":3,"error":"share dialog did not open","description":"Couldn't read ChatGPT's share link (1/3) — retrying…"})",
          R"(link_extracting chatgpt {"attempt":2,"maxAttempts":3,"description":"Reading ChatGPT's share link — attempt 2 of 3…"})",
          R"(agent_progress chatgpt {"status":"extracting","stage":"link","progress":"Reading ChatGPT's share link — attempt 2 of 3…"})",
          R"(link_extracted chatgpt {"url":"https://chatgpt.com/share/6a1b-22cd","label":"Research Brief","verified":true,"attempt":2})",
      }));
  for (const auto& e : core::_recent_events.items()) EXPECT_EQ(e["phase"], 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<testkit::SimClock::Clock::duration>{3s}));
  EXPECT_EQ(log_tails(out), (std::vector<std::string>{
                                "[INFO] [chatgpt] Link extract attempt 1/3",
                                "[WARN] [chatgpt] Attempt 1/3 failed: share dialog did not open",
                                "[INFO] [chatgpt] Link extract attempt 2/3",
                                "[INFO] [chatgpt] Link VERIFIED on attempt 2: " + url,
                            }));
  // The further keywords reach the extractor unchanged on every attempt.
  ASSERT_EQ(script->seen.size(), 2u);
  for (const auto& o : script->seen) {
    EXPECT_EQ(o.label, "Research Brief");
    EXPECT_TRUE(o.verbose);
  }
}

TEST_F(ExtractWithRetryTest, FailureTextsForEachKindOfMiss) {
  const std::string long_bad = "https://chatgpt.com/c/" + std::string(100, 'z');
  struct Case {
    const char* name;
    Call call;
    std::vector<Step> steps;
    std::string last_error;
  } cases[] = {
      {"a raise with an empty message", {.max_retries = 1}, {Raise{""}}, "runtime_error: "},
      {"a raise with a message",
       {.max_retries = 1},
       {Raise{"page closed"}},
       "runtime_error: page closed"},
      {"an invalid URL",
       {.max_retries = 1},
       {LinkResult{.url = long_bad}},
       "URL failed validation: " + long_bad.substr(0, 80)},
      {"a URL with an error",
       {.max_retries = 1},
       {LinkResult{.url = "https://chatgpt.com/share/a", .error = "not public"}},
       "not public"},
      {"nothing at all", {.max_retries = 1}, {LinkResult{}}, "No URL returned"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::detail::clear_recent_events();
    std::string out = run(c.call, c.steps);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (LinkResult{.platform = "chatgpt", .error = c.last_error}));
    EXPECT_EQ(script->calls, 1u);
    Record failed{{"attempt", 1},
                  {"maxAttempts", 1},
                  {"error", c.last_error},
                  {"description", "Couldn't read ChatGPT's share link after 1 attempts."}};
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  R"(link_extracting chatgpt {"attempt":1,"maxAttempts":1,"description":"Reading ChatGPT's share link…"})",
                  R"(agent_progress chatgpt {"status":"extracting","stage":"link","progress":"Reading ChatGPT's share link…"})",
                  "link_extraction_failed chatgpt " + failed.dump(),
              }));
    EXPECT_TRUE(clock.sleeps().empty()) << "no pause after the last attempt";
    EXPECT_EQ(log_tails(out), (std::vector<std::string>{
                                  "[INFO] [chatgpt] Link extract attempt 1/1",
                                  "[WARN] [chatgpt] Attempt 1/1 failed: " + c.last_error,
                                  "[WARN] [link_extract] chatgpt: failed after 1 attempts (" +
                                      c.last_error + ")",
                              }));
  }
}

TEST_F(ExtractWithRetryTest, AllAttemptsFailWithTheLastErrorAndTheLabelGiven) {
  std::string out = run({.agent = "notebooklm", .retry_delay = 0.25,
                         .options = {.label = "NotebookLM Notebook"}},
                        {Raise{"boom"}, LinkResult{.error = "no dialog", .cua_attempted = true},
                         LinkResult{.url = "https://notebooklm.google.com/notebooks"}});
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, (LinkResult{.label = "NotebookLM Notebook",
                                  .platform = "notebooklm",
                                  .error = "URL failed validation: "
                                           "https://notebooklm.google.com/notebooks"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<testkit::SimClock::Clock::duration>{250ms, 250ms}));
  auto got = events();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], R"(link_extracting notebooklm {"attempt":1,"maxAttempts":3,"description":"Reading NotebookLM's share link…"})");
  EXPECT_EQ(got[2], R"(link_extract_retry notebooklm {"attempt":1,"maxAttempts":3,"error":"runtime_error: boom","description":"Couldn't read NotebookLM's share link (1/3) — retrying…"})");
  EXPECT_EQ(got[5], R"(link_extract_retry notebooklm {"attempt":2,"maxAttempts":3,"error":"no dialog","description":"Couldn't read NotebookLM's share link (2/3) — retrying…"})");
  EXPECT_EQ(got[6], R"(link_extracting notebooklm {"attempt":3,"maxAttempts":3,"description":"Reading NotebookLM's share link — attempt 3 of 3…"})");
  EXPECT_EQ(got[8], R"(link_extraction_failed notebooklm {"attempt":3,"maxAttempts":3,"error":"URL failed validation: https://notebooklm.google.com/notebooks","description":"Couldn't read NotebookLM's share link after 3 attempts."})");
  EXPECT_NE(out.find("[WARN] [link_extract] notebooklm: failed after 3 attempts (URL failed "
                     "validation: https://notebooklm.google.com/notebooks)"),
            std::string::npos)
      << out;
}

TEST_F(ExtractWithRetryTest, NoAttemptsWhenMaxRetriesIsZeroOrLess) {
  for (int max : {0, -2}) {
    SCOPED_TRACE(max);
    cloud::detail::clear_recent_events();
    std::string out = run({.max_retries = max}, {});
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (LinkResult{.platform = "chatgpt"}));
    EXPECT_EQ(script->calls, 0u);
    const std::string n = std::to_string(max);
    Record failed{{"attempt", max},
                  {"maxAttempts", max},
                  {"error", ""},
                  {"description", "Couldn't read ChatGPT's share link after " + n + " attempts."}};
    EXPECT_EQ(events(), (std::vector<std::string>{"link_extraction_failed chatgpt " + failed.dump()}));
    EXPECT_EQ(log_tails(out), (std::vector<std::string>{"[WARN] [link_extract] chatgpt: failed after " +
                                                        n + " attempts ()"}));
  }
}

// The clipboard-busy notice counts the give-ups of its own call alone: another step's wait
// that gives up while the call runs (another agent's copy in this process) says nothing about
// this link; a wait of the call's own attempt that gives up does, naming the wait that ended.
TEST_F(ExtractWithRetryTest, TheBusyNoticeCountsOnlyTheCallsOwnWaits) {
  core::ClipboardLock holder = core::try_clipboard_lock();  // another worker's, for the whole call
  ASSERT_TRUE(holder.held());
  auto busy_notices = [] {
    std::vector<std::string> out;
    for (const auto& e : core::_recent_events.items())
      if (e.value("type", "") == "pipeline_warning") out.push_back(e["data"]["details"].get<std::string>());
    return out;
  };
  auto other_step = []() -> asio::awaitable<void> {
    try {
      (void)co_await core::acquire_clipboard_lock();
    } catch (const core::ClipboardBusy&) {
    }
  };
  const LinkResult none{.platform = "chatgpt", .error = "no link"};
  {
    SCOPED_TRACE("another step's give-up during the call");
    auto other = core::Task::start(ctx.get_executor(), other_step());
    run({.retry_delay = 20.0}, {none, none, none});
    ASSERT_TRUE(other.done());
    EXPECT_EQ(busy_notices(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("the call's own give-up");
    cloud::detail::clear_recent_events();
    run({.retry_delay = 1.0}, {WaitsForTheLock{none}, none, none});
    EXPECT_EQ(busy_notices(),
              std::vector<std::string>{"Another research running on this computer used the clipboard for more than "
                                       "30 s, so this step was not taken. The research has no share link for it."});
  }
}

TEST_F(ExtractWithRetryTest, AnEmptyAgentNamesTheAgentAndNeverValidates) {
  std::string out = run({.agent = "", .max_retries = 2, .retry_delay = 0},
                        {LinkResult{.url = "https://chatgpt.com/share/a"},
                         LinkResult{.url = "https://chatgpt.com/share/b"}});
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->error, "URL failed validation: https://chatgpt.com/share/b");
  auto got = events();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], R"(link_extracting  {"attempt":1,"maxAttempts":2,"description":"Reading the agent's share link…"})");
  EXPECT_EQ(got[5], R"(link_extraction_failed  {"attempt":2,"maxAttempts":2,"error":"URL failed validation: https://chatgpt.com/share/b","description":"Couldn't read the agent's share link after 2 attempts."})");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;
  EXPECT_NE(out.find("[INFO] [] Link extract attempt 1/2"), std::string::npos) << out;
  EXPECT_NE(out.find("[WARN] validate_link: unknown platform '' — rejecting https://chatgpt.com/share/a"),
            std::string::npos)
      << out;
}

TEST_F(ExtractWithRetryTest, CancellationInThePauseEndsTheCallWithoutAFailureEvent) {
  script = std::make_shared<Script>();
  script->steps = {LinkResult{.error = "no dialog"}, LinkResult{.url = "https://chatgpt.com/share/a"}};
  result = std::make_shared<std::optional<LinkResult>>();
  captured([&] {
    task = core::Task::start(ctx.get_executor(), run_extract({}, script, result));
    clock.at(1s, [this] { task.cancel(); });
    clock.run(ctx);
  });
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(script->calls, 1u);
  auto got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back().rfind("link_extract_retry", 0), 0u) << got.back();
}

}  // namespace
}  // namespace zv::phases
