// The process-wide client: built once from the host's key resolver (on a thread of its own) or
// the environment, shared by every caller, its ledger emptied by the run reset.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "peers/anthropic_peer.hpp"
#include "plugins/vision/default_client.hpp"

namespace zv::vision {
namespace {

using test::LoopCall;
using test::Outcome;
using testkit::ScopedEnv;
namespace anthropic = peers::anthropic;

class DefaultClientTest : public ::testing::Test {
 protected:
  void SetUp() override { host.load(); }
  Outcome<std::shared_ptr<VisionClient>> start(std::shared_ptr<LoopCall> call = nullptr) {
    Outcome<std::shared_ptr<VisionClient>> out;
    default_client(call ? call : std::make_shared<LoopCall>(), out.done());
    return out;
  }
  std::shared_ptr<VisionClient> get() {
    auto out = start();
    auto c = out.wait();
    EXPECT_FALSE(out.err()) << out.error();
    return c;
  }
  Outcome<ActionResult> ask(const std::shared_ptr<VisionClient>& c) {
    Outcome<ActionResult> out;
    c->ask(std::make_shared<LoopCall>(), "png", ImgMeta{1280, 800, 1.0, 0.0},
           Record{{"workflow_name", "7c"}}, {}, out.done());
    out.wait();
    return out;
  }

  peers::AnthropicPeer peer;
  ScopedEnv base{"ANTHROPIC_BASE_URL", peer.url()};
  ScopedEnv no_env_key{"ANTHROPIC_API_KEY", std::nullopt};
  test::TestHost host;
};

TEST_F(DefaultClientTest, OneClientForEveryCallerBuiltOffTheLoop) {
  host.answer("sk-resolved");
  auto first = get();
  auto second = get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(host.resolver_calls(), 1);
  EXPECT_NE(host.resolver_threads().at(0), std::this_thread::get_id())
      << "the resolver may read Firestore: never on the loop";
  EXPECT_EQ(first->_default_model(), test::kLight);
  EXPECT_EQ(first->_call_budget(), DEFAULT_CALL_BUDGET);
  peer.push(anthropic::tool_use("propose_action", {{"action", "wait"}}));
  EXPECT_EQ(ask(first).value().action, "wait");
  EXPECT_EQ(peer.last_request().api_key, "sk-resolved");
}

TEST_F(DefaultClientTest, CallersDuringABuildWaitForIt) {
  host.answer("sk-resolved");
  host.hold();
  auto a = start();
  auto b = start();
  ASSERT_TRUE(test::pump_until([&] { return host.resolver_calls() == 1; }));
  test::drain();
  EXPECT_FALSE(a.fired());
  EXPECT_FALSE(b.fired());
  host.release();
  a.wait();
  b.wait();
  EXPECT_NE(a.value(), nullptr);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(host.resolver_calls(), 1) << "at most one client is built";
}

TEST_F(DefaultClientTest, ACancelledWaiterStopsWaitingAndTheBuildGoesOn) {
  host.answer("sk-resolved");
  host.hold();
  auto call = std::make_shared<LoopCall>();
  auto a = start(call);
  ASSERT_TRUE(test::pump_until([&] { return host.resolver_calls() == 1; }));
  call->cancel();
  EXPECT_TRUE(a.fired());
  EXPECT_EQ(a.error(), "RuntimeError: vision call cancelled");
  host.release();
  auto later = get();
  EXPECT_NE(later, nullptr);
  EXPECT_EQ(host.resolver_calls(), 1);
  EXPECT_EQ(a.times(), 1);
}

TEST_F(DefaultClientTest, TheResetBuildsNoneAndEmptiesTheLedger) {
  reset_default_metrics();
  EXPECT_EQ(host.resolver_calls(), 0) << "no client is built just to empty a ledger";
  host.answer("sk-resolved");
  auto c = get();
  EXPECT_EQ(c->metrics.call_count, 0);
  for (int i = 0; i < DEFAULT_CALL_BUDGET; ++i)
    peer.push(anthropic::tool_use("propose_action", {{"action", "wait"}, {"confidence", 0.9}}));
  for (int i = 0; i < DEFAULT_CALL_BUDGET; ++i) ASSERT_FALSE(ask(c).err()) << i;
  EXPECT_EQ(c->metrics.call_count, 50);
  auto refused = ask(get());
  EXPECT_EQ(refused.error(), "BudgetExceeded: Vision call budget 50 exceeded \u2014 escalate to CUA");
  EXPECT_EQ(peer.request_count(), 50u);
  reset_default_metrics();
  EXPECT_EQ(c->metrics.call_count, 0);
  EXPECT_TRUE(c->metrics.latencies_ms.empty());
  peer.push(anthropic::tool_use("propose_action", {{"action", "wait"}}));
  EXPECT_FALSE(ask(get()).err());
  EXPECT_EQ(peer.request_count(), 51u);
  EXPECT_EQ(host.resolver_calls(), 1);
}

TEST_F(DefaultClientTest, WithoutAKeyEveryCallFailsUntilOneAppears) {
  for (int i = 0; i < 2; ++i) {
    auto out = start();
    out.wait();
    EXPECT_EQ(out.error(),
              "RuntimeError: VisionClient: no API key. Pass api_key= or set ANTHROPIC_API_KEY.");
    reset_default_metrics();
  }
  EXPECT_EQ(host.resolver_calls(), 2) << "a failed build leaves none: the next call tries again";
  host.answer("sk-later");
  auto c = get();
  ASSERT_NE(c, nullptr);
  // Its first key stays for the life of the process.
  host.answer("sk-newer");
  EXPECT_EQ(get(), c);
  peer.push(anthropic::tool_use("propose_action", {{"action", "wait"}}));
  ask(c);
  EXPECT_EQ(peer.last_request().api_key, "sk-later");
}

TEST_F(DefaultClientTest, KeySources) {
  struct Case {
    const char* name;
    bool resolver;
    std::optional<std::string> resolved;
    bool raises;
    std::optional<std::string> env;
    std::string want;  // the key sent; empty: no client
  } cases[] = {
      {"the resolver first", true, "sk-res", false, "sk-env", "sk-res"},
      {"an empty answer: the environment", true, "", false, "sk-env", "sk-env"},
      {"a failing resolver is passed over", true, std::nullopt, true, "sk-env", "sk-env"},
      {"no resolver in the host", false, std::nullopt, false, "sk-env", "sk-env"},
      {"nothing anywhere", false, std::nullopt, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestHost h;
    if (!c.resolver) h.fns.erase(ZV_HOST_RESOLVE_API_KEY);
    h.answer(c.resolved, c.raises);
    h.load();
    ScopedEnv env("ANTHROPIC_API_KEY", c.env);
    test::LogLines log;
    auto out = start();
    out.wait();
    if (c.want.empty()) {
      EXPECT_TRUE(out.err());
      continue;
    }
    ASSERT_FALSE(out.err()) << out.error();
    peer.push(anthropic::tool_use("propose_action", {{"action", "wait"}}));
    ask(out.value());
    EXPECT_EQ(peer.last_request().api_key, c.want);
    EXPECT_EQ(log.text().find(c.want), std::string::npos) << "the key is never logged";
  }
}

}  // namespace
}  // namespace zv::vision
