// Pure parts of the browser layer: switches, globs, chords, message repair, one-shot waits.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cdp/cdp.hpp"
#include "cdp/deferred.hpp"
#include "core/loop.hpp"

namespace cdp = zv::cdp;

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(CdpArguments, LaunchSwitches) {
  cdp::LaunchOptions o;
  o.user_data_dir = "/tmp/profile one";
  o.headless = true;
  o.viewport = {1280, 800};
  o.args = {"--extra"};
  auto args = cdp::browser_arguments(o);
  EXPECT_TRUE(has(args, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(args, "--user-data-dir=/tmp/profile one"));
  EXPECT_TRUE(has(args, "--disable-blink-features=AutomationControlled"));
  EXPECT_TRUE(has(args, "--headless"));
  EXPECT_TRUE(has(args, "--extra"));
  EXPECT_FALSE(has(args, "--enable-automation"));
  EXPECT_EQ(has(args, "--no-sandbox"), ::geteuid() == 0);
  for (auto& a : args) {
    EXPECT_EQ(a.find("host-resolver-rules"), std::string::npos);
    EXPECT_EQ(a.find("ignore-certificate-errors"), std::string::npos);
  }
  o.headless = false;
  EXPECT_FALSE(has(cdp::browser_arguments(o), "--headless"));
}

// Chrome reads only the last --enable-features: the launch gives one, holding the caller's
// own features and the new-surface screenshot, each once, headless and headful alike.
TEST(CdpArguments, OneEnableFeaturesSwitchJoinsTheCallers) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V caller;
    std::string want;  // the one --enable-features switch
    V kept;            // the caller's other switches, still there in this order
  };
  const Case cases[] = {
      {"no features of the caller's", {"--extra"}, "--enable-features=CDPScreenshotNewSurface",
       {"--extra"}},
      {"the caller's features come first",
       {"--a", "--enable-features=Foo,Bar", "--b"},
       "--enable-features=Foo,Bar,CDPScreenshotNewSurface",
       {"--a", "--b"}},
      {"two switches of the caller's are joined",
       {"--enable-features=Foo", "--x", "--enable-features=Bar,Foo"},
       "--enable-features=Foo,Bar,CDPScreenshotNewSurface",
       {"--x"}},
      {"the caller already names the feature",
       {"--enable-features=CDPScreenshotNewSurface,Foo"},
       "--enable-features=CDPScreenshotNewSurface,Foo",
       {}},
      {"the same feature with parameters is one feature",
       {"--enable-features=Foo:k/v,CDPScreenshotNewSurface<Trial,Foo"},
       "--enable-features=Foo:k/v,CDPScreenshotNewSurface<Trial",
       {}},
      {"empty entries are dropped", {"--enable-features=,Foo,,"},
       "--enable-features=Foo,CDPScreenshotNewSurface", {}},
      {"a look-alike switch is not the caller's features",
       {"--enable-features-list=Foo", "--disable-features=Bar"},
       "--enable-features=CDPScreenshotNewSurface",
       {"--enable-features-list=Foo", "--disable-features=Bar"}},
  };
  for (bool headless : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (headless ? " (headless)" : " (headful)"));
      cdp::LaunchOptions o;
      o.user_data_dir = "/tmp/p";
      o.headless = headless;
      o.args = c.caller;
      auto args = cdp::browser_arguments(o);
      V features, rest;
      for (auto& a : args)
        if (a.rfind("--enable-features=", 0) == 0) features.push_back(a);
        else if (std::find(c.caller.begin(), c.caller.end(), a) != c.caller.end())
          rest.push_back(a);
      EXPECT_EQ(features, V{c.want});
      EXPECT_EQ(rest, c.kept);
      EXPECT_EQ(has(args, "--headless"), headless);
      EXPECT_EQ(args.back(), "about:blank");
    }
}

TEST(CdpArguments, ExecutableFromTheSetting) {
  EXPECT_EQ(cdp::find_browser_executable("/bin/sh"), "/bin/sh");
  EXPECT_EQ(cdp::find_browser_executable("/nonexistent/chrome"), "");
}

TEST(CdpRouting, GlobMatching) {
  struct Case {
    const char* glob;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"**/*", "https://chatgpt.com/", true},
      {"**/*", "https://a.test/x/y.js?q=1", true},
      {"**/*.js", "https://a.test/x/y.js", true},
      {"**/*.js", "https://a.test/x/y.css", false},
      {"https://a.test/*", "https://a.test/page", true},
      {"https://a.test/*", "https://a.test/dir/page", false},
      {"https://{a,b}.test/**", "https://b.test/z", true},
      {"https://{a,b}.test/**", "https://c.test/z", false},
      {"https://a.test/p?x", "https://a.test/p1x", true},
      {"https://a.test/(x)", "https://a.test/(x)", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(cdp::url_matches_glob(c.glob, c.url), c.match) << c.glob << " " << c.url;
}

TEST(CdpRouting, AbortCodes) {
  EXPECT_EQ(cdp::error_reason_for("blockedbyclient"), "BlockedByClient");
  EXPECT_EQ(cdp::error_reason_for("failed"), "Failed");
  EXPECT_EQ(cdp::error_reason_for("timedout"), "TimedOut");
  EXPECT_EQ(cdp::error_reason_for("nonsense"), "");
}

TEST(CdpInput, Chords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cdp::split_chord("Control+Shift+t"), (V{"Control", "Shift", "t"}));
  EXPECT_EQ(cdp::split_chord("Enter"), (V{"Enter"}));
  EXPECT_EQ(cdp::split_chord("Shift++"), (V{"Shift", "+"}));
  EXPECT_EQ(cdp::split_chord("+"), (V{"+"}));
}

TEST(CdpInput, KeyDefinitions) {
  struct Case {
    const char* name;
    const char* code;
    int key_code;
    const char* text;
  };
  const Case cases[] = {{"Enter", "Enter", 13, "\r"},
                        {"a", "KeyA", 65, "a"},
                        {"A", "KeyA", 65, "A"},
                        {" ", "Space", 32, " "},
                        {"End", "End", 35, ""},
                        {"F5", "F5", 116, ""},
                        {"Backspace", "Backspace", 8, ""},
                        {"ArrowDown", "ArrowDown", 40, ""},
                        {"!", "Digit1", 49, "!"}};
  for (auto& c : cases) {
    auto d = cdp::key_definition(c.name);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->code, c.code) << c.name;
    EXPECT_EQ(d->key_code, c.key_code) << c.name;
    EXPECT_EQ(d->text, c.text) << c.name;
  }
  EXPECT_FALSE(cdp::key_definition("Page_Down"));
}

TEST(CdpConnection, MessagesWithLoneSurrogatesAreRepaired) {
  auto ok = cdp::parse_message(R"({"s":"a\ud83d\ude00b"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["s"],
            "a\xF0\x9F\x98\x80"
            "b");
  for (const char* bad : {R"({"s":"a\ud800b"})", R"({"s":"a\udc00"})", R"({"s":"\ud800\ud800"})"}) {
    auto r = cdp::parse_message(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_NE((*r)["s"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << bad;
  }
  // An escaped backslash before "u" is not an escape.
  auto lit = cdp::parse_message(R"({"s":"\\ud800"})");
  ASSERT_TRUE(lit);
  EXPECT_EQ((*lit)["s"], "\\ud800");
  EXPECT_FALSE(cdp::parse_message("{not json"));
}

TEST(CdpErrors, ClosedTextsMatchWhatDeadTabChecksLookFor) {
  std::string closed = cdp::TargetClosedError().what();
  std::string gone = cdp::ConnectionClosedError().what();
  for (auto* s : {&closed, &gone}) {
    std::string lower = *s;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(lower.find("target page"), std::string::npos);
    EXPECT_NE(lower.find("page, context"), std::string::npos);
    EXPECT_NE(lower.find("browser has been closed"), std::string::npos);
  }
}

}  // namespace

namespace deferred_test {

asio::awaitable<void> wait_for(cdp::Deferred<int> d, cdp::Millis timeout, std::string& out) {
  try {
    out = std::to_string(co_await d.wait(timeout, "no answer"));
  } catch (const cdp::TimeoutError& e) {
    out = std::string("timeout: ") + e.what();
  }
}

}  // namespace deferred_test

TEST(CdpDeferred, AnswerTimeOutOrTheWaitersCancellation) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    cdp::Millis timeout;
    std::function<void(cdp::Deferred<int>&, zv::core::Task&)> act;  // once the wait is parked
    std::string want;  // "" when the task must end by its cancellation
  } cases[] = {
      {"resolved", cdp::Millis(60000), [](auto& d, auto&) { d.resolve(7); }, "7"},
      {"rejected", cdp::Millis(60000),
       [](auto& d, auto&) { d.reject(std::make_exception_ptr(cdp::TimeoutError("late"))); },
       "timeout: late"},
      {"deadline", cdp::Millis(1), [](auto&, auto&) {}, "timeout: no answer"},
      {"cancelled", cdp::Millis(60000), [](auto&, auto& t) { t.cancel(); }, ""},
      {"cancelled without a deadline", cdp::Millis(0), [](auto&, auto& t) { t.cancel(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    cdp::Deferred<int> d(ctx.get_executor());
    std::string out;
    auto task =
        zv::core::Task::start(ctx.get_executor(), deferred_test::wait_for(d, c.timeout, out));
    ctx.poll();
    c.act(d, task);
    ctx.run();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(task.cancelled(), c.want.empty());
  }
}

// Two waiters on one result: each keeps its own deadline, and the one whose deadline passes
// first times out alone while the other goes on waiting for the answer (or its own deadline).
TEST(CdpDeferred, TwoWaitersEachKeepTheirOwnDeadline) {
  struct Case {
    const char* name;
    cdp::Millis first, second;
    std::string first_wants, second_wants;
  } cases[] = {
      {"the later waiter times out first", cdp::Millis(60000), cdp::Millis(1), "7", "timeout: no answer"},
      {"the earlier waiter times out first", cdp::Millis(1), cdp::Millis(60000), "timeout: no answer", "7"},
      {"both answered", cdp::Millis(60000), cdp::Millis(0), "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    cdp::Deferred<int> d(ctx.get_executor());
    std::string first, second;
    auto a = zv::core::Task::start(ctx.get_executor(), deferred_test::wait_for(d, c.first, first));
    ctx.poll();
    auto b = zv::core::Task::start(ctx.get_executor(), deferred_test::wait_for(d, c.second, second));
    ctx.poll();
    // A short deadline passes while the other waiter still waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (c.first.count() == 1 || c.second.count() == 1)
      while (first.empty() && second.empty() && !a.done() && !b.done() && std::chrono::steady_clock::now() < until)
        ctx.run_one_for(std::chrono::milliseconds(50));
    d.resolve(7);
    ctx.run();
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_FALSE(a.cancelled());
    EXPECT_FALSE(b.cancelled());
    EXPECT_EQ(first, c.first_wants);
    EXPECT_EQ(second, c.second_wants);
  }
}

// The protocol trace carries typed text and page text, so it is written only when the switch
// says yes outright.
TEST(CdpConnection, TrafficIsTracedOnlyForAnExplicitYes) {
  struct Case {
    const char* value;  // nullptr: unset
    bool traced;
  } cases[] = {{"1", true},      {"yes", true},   {" True ", true}, {nullptr, false},
               {"", false},      {"0", false},    {"false", false}, {"no", false},
               {"off", false},   {"2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("ZV_CDP_DEBUG", c.value, 1);
    else
      ::unsetenv("ZV_CDP_DEBUG");
    asio::io_context ctx;
    int to_browser[2], from_browser[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_browser), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_browser), 0);
    auto transport =
        std::make_shared<cdp::PipeTransport>(ctx.get_executor(), to_browser[0], from_browser[0]);
    auto conn = cdp::Connection::create(ctx.get_executor(), transport);
    testing::internal::CaptureStderr();
    conn->write("", "Input.insertText", {{"text", "the typed brief"}});
    const std::string reply = R"({"method":"Page.loadEventFired","params":{"text":"page text"}})";
    ASSERT_EQ(::write(from_browser[1], reply.c_str(), reply.size() + 1),
              static_cast<ssize_t>(reply.size() + 1));
    std::string sent;
    char buf[256];
    while (sent.find('\0') == std::string::npos) {
      ctx.run_one();
      auto n = ::recv(to_browser[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) sent.append(buf, static_cast<std::size_t>(n));
    }
    // The browser's message is read once the loop has nothing else to do.
    ctx.poll();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(sent.find("the typed brief"), std::string::npos);
    EXPECT_EQ(err.find("the typed brief") != std::string::npos, c.traced) << err;
    EXPECT_EQ(err.find("page text") != std::string::npos, c.traced) << err;
    conn->close();
    ::close(to_browser[1]);
    ::close(from_browser[1]);
  }
  ::unsetenv("ZV_CDP_DEBUG");
}

namespace command_test {

// What one command's wait ended with, as text.
asio::awaitable<void> send_and_tell(std::shared_ptr<cdp::Session> s, std::string method,
                                    zv::Record params, cdp::Millis timeout, std::string& out) {
  try {
    auto r = co_await s->send(std::move(method), std::move(params), timeout);
    out = "result " + r.dump();
  } catch (const cdp::ProtocolError& e) {
    out = std::string("protocol error: ") + e.what();
  } catch (const cdp::TimeoutError& e) {
    out = std::string("timeout: ") + e.what();
  } catch (const cdp::TargetClosedError&) {
    out = "closed";
  }
}

// The browser's end of the pipe: the messages it was sent, each parsed.
std::vector<zv::Record> read_commands(int fd, std::string& buf) {
  std::vector<zv::Record> out;
  char chunk[4096];
  for (;;) {
    auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  for (auto nul = buf.find('\0'); nul != std::string::npos; nul = buf.find('\0')) {
    out.push_back(zv::Record::parse(buf.substr(0, nul), nullptr, false));
    buf.erase(0, nul + 1);
  }
  return out;
}

// The test as the browser at the far end of a real pipe: `open` attaches one page target's
// session, `tell` writes a message to the layer, `sent` reads what the layer wrote, `run_until`
// turns the loop until a condition holds (at most ten seconds a row).
struct PipeBrowser {
  asio::io_context ctx;
  int to_browser[2] = {-1, -1};
  int from_browser[2] = {-1, -1};
  std::shared_ptr<cdp::Connection> conn;
  std::shared_ptr<cdp::Session> session;
  std::string buf;
  const std::chrono::steady_clock::time_point until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);

  void open(const std::string& sid, const std::string& target) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_browser), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_browser), 0);
    auto transport =
        std::make_shared<cdp::PipeTransport>(ctx.get_executor(), to_browser[0], from_browser[0]);
    conn = cdp::Connection::create(ctx.get_executor(), transport);
    ASSERT_NO_FATAL_FAILURE(tell(R"({"method":"Target.attachedToTarget","params":{"sessionId":")" + sid +
                                 R"(","targetInfo":{"targetId":")" + target +
                                 R"(","type":"page"},"waitingForDebugger":false}})"));
    run_until([&] { return conn->session(sid) != nullptr; });
    session = conn->session(sid);
    ASSERT_TRUE(session);
  }
  void tell(const std::string& msg) {
    ASSERT_EQ(::write(from_browser[1], msg.c_str(), msg.size() + 1),
              static_cast<ssize_t>(msg.size() + 1));
  }
  std::vector<zv::Record> sent() { return read_commands(to_browser[1], buf); }
  void run_until(const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < until)
      ctx.run_one_for(std::chrono::milliseconds(10));
  }
  // The browser stops reading: the layer's writes find the pipe closed.
  void stop_reading() {
    ::close(to_browser[1]);
    to_browser[1] = -1;
  }
  ~PipeBrowser() {
    if (conn) conn->close();
    for (int fd : {to_browser[1], from_browser[1]})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace command_test

// One command on a target's session, over a real pipe with the test as the browser: what goes
// on the wire (one JSON object: its id, the method, the params as given, the session) and how
// its wait ends: the reply's result, the browser's error, its own time-out, a browser gone
// from under it, or the waiting task's cancellation.
TEST(CdpConnection, OneCommandOnTheWireAndEachWayItsWaitEnds) {
  using R = zv::Record;
  const std::string sid = "5EC2B1D0";
  struct Case {
    const char* name;
    cdp::Millis timeout;
    // How the browser answers the command it read (its id); empty: it does not.
    std::function<std::string(std::int64_t id)> answer;
    bool browser_gone;   // its command input closes before the command is written
    bool cancel;         // the waiting task is cancelled once the command is out
    std::string want;    // "" when the task must end by its cancellation
  };
  const Case cases[] = {
      {"answered", cdp::Millis(60000),
       [&](std::int64_t id) {
         return R"({"id":)" + std::to_string(id) +
                R"(,"result":{"result":{"type":"string","value":"é \"q\""}},"sessionId":")" +
                sid + R"("})";
       },
       false, false, R"(result {"result":{"type":"string","value":"é \"q\""}})"},
      {"the browser's error", cdp::Millis(60000),
       [&](std::int64_t id) {
         return R"({"id":)" + std::to_string(id) +
                R"(,"error":{"code":-32000,"message":"Cannot find context with specified id"},"sessionId":")" +
                sid + R"("})";
       },
       false, false,
       "protocol error: Protocol error (Runtime.callFunctionOn): Cannot find context with specified id"},
      {"no answer in time", cdp::Millis(1), nullptr, false, false,
       "timeout: Runtime.callFunctionOn: Timeout 1ms exceeded."},
      {"the browser is gone", cdp::Millis(60000), nullptr, true, false, "closed"},
      {"the waiter is cancelled", cdp::Millis(60000), nullptr, false, true, ""},
  };
  const R params = {{"functionDeclaration", "function () { return \"\\u00e9\\n\"; }"},
                    {"objectId", "-1.2.3"},
                    {"arguments", R::array({R{{"value", R{{"k", 1}}}}})},
                    {"returnByValue", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_test::PipeBrowser browser;
    ASSERT_NO_FATAL_FAILURE(browser.open(sid, "T1"));
    if (c.browser_gone) browser.stop_reading();

    std::string out;
    auto task = zv::core::Task::start(
        browser.ctx.get_executor(),
        command_test::send_and_tell(browser.session, "Runtime.callFunctionOn", params, c.timeout, out));
    std::vector<R> sent;
    if (!c.browser_gone) browser.run_until([&] { return !(sent = browser.sent()).empty(); });
    if (!c.browser_gone) {
      ASSERT_EQ(sent.size(), 1u);
      const R& cmd = sent.front();
      ASSERT_TRUE(cmd.is_object()) << browser.buf;
      EXPECT_EQ(cmd.size(), 4u) << cmd.dump();
      EXPECT_EQ(cmd.value("method", ""), "Runtime.callFunctionOn");
      EXPECT_EQ(cmd.value("sessionId", ""), sid);
      EXPECT_EQ(cmd["params"], params);
      ASSERT_TRUE(cmd["id"].is_number_integer());
      if (c.answer) {
        ASSERT_NO_FATAL_FAILURE(browser.tell(c.answer(cmd["id"].get<std::int64_t>())));
      }
    }
    if (c.cancel) task.cancel();
    browser.run_until([&] { return task.done(); });
    ASSERT_TRUE(task.done());
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(task.cancelled(), c.want.empty());
  }
}

// Two commands in flight on one session share the session's one time-out timer: each ends by
// its own deadline with its own text, a reply that comes after its command timed out is
// dropped, and a command cancelled from outside ends by the cancellation alone. Whatever
// ends one command leaves the other's wait as it was.
TEST(CdpConnection, TwoCommandsOnOneSessionEachEndTheirOwnWay) {
  const std::string sid = "5EC2B1D1";
  struct Case {
    const char* name;
    cdp::Millis a_timeout, b_timeout;  // A is sent first, then B
    bool cancel_a;
    std::string a_wants, b_wants;  // "" when the task must end by its cancellation
  };
  const std::string a_answered = R"(result {"from":"A"})";
  const std::string b_answered = R"(result {"from":"B"})";
  const std::string a_timed_out = "timeout: Runtime.evaluate: Timeout 1ms exceeded.";
  const Case cases[] = {
      {"the later, shorter one times out; the first is answered", cdp::Millis(60000),
       cdp::Millis(1), false, a_answered, "timeout: DOM.describeNode: Timeout 1ms exceeded."},
      {"the first, shorter one times out; the later is answered", cdp::Millis(1),
       cdp::Millis(60000), false, a_timed_out, b_answered},
      {"each times out by its own deadline", cdp::Millis(1), cdp::Millis(40), false,
       a_timed_out, "timeout: DOM.describeNode: Timeout 40ms exceeded."},
      {"one cancelled, the other answered", cdp::Millis(60000), cdp::Millis(60000), true, "",
       b_answered},
      {"one cancelled, the other times out", cdp::Millis(60000), cdp::Millis(1), true, "",
       "timeout: DOM.describeNode: Timeout 1ms exceeded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command_test::PipeBrowser browser;
    ASSERT_NO_FATAL_FAILURE(browser.open(sid, "T2"));

    // Each command once it is on the wire, so that B is sent while A waits.
    std::string a_out, b_out;
    std::vector<zv::Record> sent;
    auto on_wire = [&](std::size_t n) {
      browser.run_until([&] {
        for (auto& m : browser.sent()) sent.push_back(m);
        return sent.size() >= n;
      });
      ASSERT_EQ(sent.size(), n);
    };
    auto a = zv::core::Task::start(
        browser.ctx.get_executor(), command_test::send_and_tell(browser.session, "Runtime.evaluate",
                                                                {{"expression", "1"}}, c.a_timeout, a_out));
    ASSERT_NO_FATAL_FAILURE(on_wire(1));
    auto b = zv::core::Task::start(
        browser.ctx.get_executor(), command_test::send_and_tell(browser.session, "DOM.describeNode",
                                                                {{"nodeId", 1}}, c.b_timeout, b_out));
    ASSERT_NO_FATAL_FAILURE(on_wire(2));
    if (c.cancel_a) a.cancel();

    // What ends without a reply ends first; then the browser answers both commands, late for
    // the one already ended.
    auto answered = [](const std::string& want) { return want.rfind("result ", 0) == 0; };
    browser.run_until([&] {
      return (answered(c.a_wants) || a.done()) && (answered(c.b_wants) || b.done());
    });
    EXPECT_EQ(a.done(), !answered(c.a_wants));
    EXPECT_EQ(b.done(), !answered(c.b_wants));
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_NO_FATAL_FAILURE(browser.tell(R"({"id":)" + std::to_string(sent[i]["id"].get<std::int64_t>()) +
                                           R"(,"result":{"from":")" + (i == 0 ? "A" : "B") +
                                           R"("},"sessionId":")" + sid + R"("})"));
    }
    browser.run_until([&] { return a.done() && b.done(); });
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_EQ(a_out, c.a_wants);
    EXPECT_EQ(b_out, c.b_wants);
    EXPECT_EQ(a.cancelled(), c.a_wants.empty());
    EXPECT_FALSE(b.cancelled());
  }
}
