/*
 * Runs a browser mission as a growing conversation with the model: a first screenshot and the
 * user's text go out, and each reply's tool calls are carried out and answered with fresh pictures
 * until a reply asks for none. Conversation holds the history, the retry budgets and the page of
 * the last picture. Its run method drives the turns, call_model sends the whole history and waits
 * out passing failures, and give_up turns a lasting failure into a result and, for known causes, a
 * card. The outer agent_loop ties the run to the copy guard, which must be either abandoned on an
 * exception or finished before the result is returned.
 */
#include "browser/cua/agent_loop.hpp"

#include <deque>
#include <vector>

#include "browser/cua/actions.hpp"
#include "cloud/events.hpp"
#include "control/card_hooks.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::browser {

using namespace std::chrono_literals;
namespace llm = core::llm;

namespace {

// Identical action signatures in a row that count as being stuck. The log line in run spells the
// number out by itself.
constexpr size_t kStuckWindow = 5;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

Record result(const char* status, const std::string& text) {
  return Record{{"status", status}, {"text", text}};
}

Record image_block(const std::string& base64) {
  return Record{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64}}}};
}

Record text_block(const std::string& text) { return Record{{"type", "text"}, {"text", text}}; }

// The screenshots a request carries: the newest few, so that a long mission stays within the
// model API's request size and image count.
constexpr size_t kKeptScreenshots = 3;
constexpr const char* kOmittedScreenshot = "[earlier screenshot omitted]";

// The key is tested before it is read, so a block without a type is simply no match.
bool is_block(const Record& b, const char* type) {
  return b.is_object() && b.contains("type") && b["type"] == type;
}

// Every image block of the conversation but the newest `keep` becomes a short text block. A
// tool result keeps its tool_use id and its text; only the picture goes.
void keep_recent_screenshots(Record& messages, size_t keep) {
  // Filled oldest first, since messages are only ever appended. The pointers stay valid because
  // nothing is inserted or erased before the replacement below.
  std::vector<Record*> images;
  for (auto& m : messages) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    // Pictures sit at two depths: the opening user message holds its image directly, while later
    // ones are nested inside tool results.
    for (auto& block : m["content"]) {
      if (is_block(block, "image")) images.push_back(&block);
      if (!is_block(block, "tool_result") || !block.contains("content") || !block["content"].is_array()) continue;
      for (auto& inner : block["content"])
        if (is_block(inner, "image")) images.push_back(&inner);
    }
  }
  // Adding keep on the left avoids an unsigned underflow when there are fewer images than keep.
  // With keep 3, five images lose the two oldest, while two images give 0 + 3 < 2 and lose none. A
  // replaced block is text from then on, so later passes no longer count it.
  for (size_t i = 0; i + keep < images.size(); ++i) *images[i] = text_block(kOmittedScreenshot);
}

// The flags are not exclusive: "Error code: 529" sets both overload and transient. The order and
// the conditions in call_model decide which budget is charged.
struct FailureKind {
  bool rate_limit, overload, transient;
};

// Expects the failure text twice, as received in t and lower-cased in l: the numeric codes are
// looked up in t, the words and the pattern in l.
FailureKind classify(const std::string& t, const std::string& l) {
  // Static, so the pattern is built once. It matches the lower-cased form, such as "error code:
  // 503".
  static const core::Regex five_xx(R"(error code:\s*5\d\d)");
  FailureKind k{};
  k.rate_limit = contains(t, "429") || contains(l, "rate_limit");
  k.overload = contains(l, "overloaded") || contains(t, "529");
  k.transient = contains(l, "internal server error") || contains(l, "api_error") ||
                five_xx.search(l).has_value();
  return k;
}

// One conversation of the loop; the members are the loop state.
class Conversation {
 public:
  Conversation(const llm::AnthropicClient& client, BrowserPtr browser, std::string system_prompt,
               AgentLoopOptions options)
      : client_(client),
        browser_(std::move(browser)),
        system_(std::move(system_prompt)),
        opts_(std::move(options)) {
    // Settled here once, so every request of the conversation names the same model.
    if (opts_.model.empty()) opts_.model = outside::models::CUA_MODEL;
    // The size declared to the model is the coordinate space its clicks are expressed in.
    tools_ = Record::array({llm::computer_tool(static_cast<int>(core::API_WIDTH),
                                               static_cast<int>(core::API_HEIGHT))});
  }

  asio::awaitable<Record> run(std::string user_message);

 private:
  // The event is optional and borrowed from the caller, who must keep it alive until the loop has
  // ended.
  bool aborted() const { return opts_.abort_event && opts_.abort_event->is_set(); }
  asio::awaitable<std::string> anchored_screenshot();
  // Back to the tab of the last screenshot when another task moved the session elsewhere.
  asio::awaitable<void> reanchor();
  asio::awaitable<void> switch_quietly(cdp::PagePtr p);
  // The response, or the loop's result when the call failed for good.
  asio::awaitable<std::optional<llm::MessagesResponse>> call_model(Record& failure);
  Record give_up(const std::string& t);
  std::string agent() const { return opts_.agent_name.value_or(""); }

  // Held by reference, so the caller's client must outlive the conversation. Only the job handed
  // to the pool takes a copy.
  const llm::AnthropicClient& client_;
  BrowserPtr browser_;
  std::string system_;
  AgentLoopOptions opts_;
  Record tools_;
  Record messages_ = Record::array();
  // The newest text block the model sent. It becomes the text of results such as "done" or
  // "stopped", and is empty if the model has said nothing yet.
  std::string last_text_;
  // Signatures of the latest actions, at most kStuckWindow of them, kept across turns.
  std::deque<std::string> recent_;
  // Retries spent over the whole conversation. A successful call does not reset them, so three
  // rate limits spread over a long mission use up that budget just as three in a row do.
  int rate_limit_retries_ = 0, overload_retries_ = 0, transient_api_retries_ = 0;
  // The page the model's latest picture was taken from. Without a target_page it is where reanchor
  // returns to.
  cdp::PagePtr shot_page_;
};

// A failed switch is dropped and the loop carries on with whatever page is current, but a
// cancellation must still get through or the loop would outlive its caller's wish.
asio::awaitable<void> Conversation::switch_quietly(cdp::PagePtr p) {
  try {
    co_await browser_->switch_to_page(std::move(p));
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
}

asio::awaitable<std::string> Conversation::anchored_screenshot() {
  if (opts_.target_page) co_await switch_quietly(opts_.target_page);
  // Noted before the capture suspends, so it names the tab that was current when the picture was
  // asked for, even if another task moves the session meanwhile.
  shot_page_ = browser_->page;
  co_return co_await browser_->screenshot();
}

asio::awaitable<void> Conversation::reanchor() {
  // The model chose its coordinates from a picture of this page; on another tab the same click
  // would hit something unrelated. An explicit target wins over the last pictured page.
  auto anchor = opts_.target_page ? opts_.target_page : shot_page_;
  if (anchor && browser_->page != anchor) co_await switch_quietly(anchor);
}

// Sends until there is a response or no budget fits the failure; failure is written only when
// nullopt is returned. If all budgets are used, the pauses alone add up to 3 × 30 + 5 × 60 + 3 ×
// 20 = 450 seconds.
asio::awaitable<std::optional<llm::MessagesResponse>> Conversation::call_model(Record& failure) {
  while (true) {
    // Built anew for each attempt, because the job below moves the request away.
    llm::MessagesRequest req;
    req.model = opts_.model;
    req.max_tokens = 4096;
    req.system = system_;
    req.tools = tools_;
    req.messages = messages_;
    req.betas = {std::string(core::BETA_FLAG)};
    // The pool job owns its client and request: a cancelled loop leaves it to finish alone.
    auto job = [client = client_, req = std::move(req)] { return client.create_message(req); };
    // Declared outside the try so the failure can be handled after the catch block: a coroutine
    // may not co_await inside a handler, and the retries need to sleep.
    std::string t;
    std::optional<llm::MessagesResponse> response;
    try {
      response = co_await core::run_blocking_abandonable(std::move(job));
    } catch (const std::exception& e) {
      // A cancellation must leave here, otherwise it would be classified and perhaps retried like
      // an API failure.
      core::rethrow_if_cancelled();
      t = e.what();
    }
    if (response) co_return response;
    auto l = core::to_lower_ascii(t);
    auto kind = classify(t, l);
    // Once a stop is asked for, no new 30-second wait begins; control falls through to give_up,
    // which reports "stopped".
    if (kind.rate_limit && rate_limit_retries_ < 3 && !control::_controls.is_stop()) {
      ++rate_limit_retries_;
      core::log("Claude API rate limited (429) — transient retry " +
                    std::to_string(rate_limit_retries_) + "/3 in 30s: " + core::cut_chars(t, 160),
                "WARN");
      co_await core::wait_clock().sleep(30s);
      continue;
    }
    if (kind.overload && overload_retries_ < 5 && !control::_controls.is_stop()) {
      ++overload_retries_;
      core::log("API overloaded (529) — transient retry " + std::to_string(overload_retries_) +
                    "/5 in 60s",
                "WARN");
      co_await core::wait_clock().sleep(60s);
      continue;
    }
    // The two exclusions keep a 529 or 429 whose own budget is spent from drawing on this one as
    // well.
    if (kind.transient && !kind.rate_limit && !kind.overload && transient_api_retries_ < 3) {
      ++transient_api_retries_;
      core::log("API transient 5xx — retry " + std::to_string(transient_api_retries_) +
                    "/3 in 20s: " + core::cut_chars(t, 160),
                "WARN");
      co_await core::wait_clock().sleep(20s);
      continue;
    }
    failure = give_up(t);
    co_return std::nullopt;
  }
}

// Sorts the final failure by the first branch that matches, so a text with both "429" and a usage
// limit is treated as a rate limit. Recognised causes raise a card; the result is "error" with the
// full text either way.
Record Conversation::give_up(const std::string& t) {
  // Checked first so that a run the user stopped gets no failure card.
  if (control::_controls.is_stop()) return result("stopped", last_text_);
  auto l = core::to_lower_ascii(t);
  // The caller's phase wins; otherwise the card goes to the phase the run is in now.
  int phase = opts_.phase ? *opts_.phase : control::_runtime.phase.load();
  std::string who = agent();
  // A null kind means the branch supplied its own details, as the overload one does. The other
  // card branches set it to fetch the matching key copy below.
  const char *title = nullptr, *suffix = nullptr, *kind = nullptr;
  std::string details;
  if (contains(l, "rate_limit") || contains(t, "429")) {
    core::log("Claude API 429 persisted past the retry budget — escalating to paused key card: " +
                  core::cut_chars(t, 160),
              "ERROR");
    title = "API key rate limit persists", kind = "rate_limit", suffix = "_ai_rate_limit";
  } else if (contains(l, "overloaded") || contains(t, "529")) {
    core::log("API overloaded (529) persisted past the retry budget — escalating to paused card",
              "ERROR");
    title = "AI service unavailable", suffix = "_ai_unavailable";
    details =
        "Anthropic's servers are overloaded and haven't recovered. Wait a few minutes and Retry, "
        "or Stop the run.";
  } else if (contains(l, "workspace api usage limits") ||
             (contains(t, "400") && contains(l, "usage limit"))) {
    core::log("Workspace API cap hit — aborting CUA loop: " + core::cut_chars(t, 200), "ERROR");
    title = "API key is over its limit", kind = "cap", suffix = "_ai_cap";
  } else if (contains(t, "401") &&
             (contains(l, "unauthorized") || contains(l, "invalid") || contains(l, "api_key"))) {
    core::log("Claude API key rejected — aborting CUA loop: " + core::cut_chars(t, 200), "ERROR");
    title = "API key was rejected", kind = "invalid", suffix = "_ai_key_rejected";
  } else {
    // An unrecognised failure returns without a card, so title and suffix are non-null for the
    // code below.
    core::log("API error: " + t, "ERROR");
    return result("error", t);
  }
  if (kind) details = core::_anthropic_key_card_copy(kind);
  // Only phase 2 with a named agent blames that agent. Otherwise the phase gets the card, with a
  // last argument such as "phase1_ai_cap" for a used-up cap in phase 1.
  if (phase == 2 && !who.empty()) {
    control::fail_agent(who, title, details, "blocker");
  } else {
    control::fail_phase(phase, title, details, "blocker", "phase" + std::to_string(phase) + suffix);
  }
  return result("error", t);
}

// Keeps user and assistant messages alternating, and answers the tool calls of one reply together
// in the next user message, as the model API requires.
asio::awaitable<Record> Conversation::run(std::string user_message) {
  auto first = co_await anchored_screenshot();
  if (first.empty()) co_return result("error", "Could not take initial screenshot");
  messages_.push_back(
      Record{{"role", "user"},
             {"content", Record::array({text_block(user_message), image_block(first)})}});
  auto& controls = control::_controls;
  for (int iteration = 1; iteration <= opts_.max_iterations; ++iteration) {
    if (controls.is_stop()) co_return result("stopped", last_text_);
    if (controls.is_pause()) {
      co_await controls.wait_if_paused();
      // Asked again because the pause may have ended through a stop.
      if (controls.is_stop()) co_return result("stopped", last_text_);
    }
    if (aborted()) co_return result("aborted", last_text_);
    if (opts_.verbose)
      core::log("Iteration " + std::to_string(iteration) + "/" +
                std::to_string(opts_.max_iterations));

    // Done just before sending and on the stored history itself, so omitted pictures are gone for
    // later turns too.
    keep_recent_screenshots(messages_, kKeptScreenshots);
    Record failure;
    auto response = co_await call_model(failure);
    if (!response) co_return failure;
    // Stored whole, since the tool results that follow refer to the ids of its tool_use blocks.
    messages_.push_back(Record{{"role", "assistant"}, {"content", response->content}});

    std::vector<Record> uses;
    for (const auto& block : response->content) {
      if (!block.is_object()) continue;
      if (block.contains("text") && block["text"].is_string()) {
        // With several text blocks in one reply, the last one stays.
        last_text_ = block["text"].get<std::string>();
        if (opts_.verbose) core::log("Claude: " + core::cut_chars(last_text_, 400));
      }
      if (block.value("type", "") == "tool_use") uses.push_back(block);
    }
    if (uses.empty()) co_return result("done", last_text_);

    Record results = Record::array();
    for (const auto& use : uses) {
      // Leaving early leaves some tool calls unanswered, but the abort check after the loop
      // returns before such an incomplete message could be sent.
      if (aborted()) break;
      Record input =
          use.contains("input") && use["input"].is_object() ? use["input"] : Record::object();
      std::string action = input.contains("action") && input["action"].is_string()
                               ? input["action"].get<std::string>()
                               : std::string();
      std::string id = use.value("id", "");
      // Reads like "left_click:[100,200]", or "screenshot:" without a coordinate. Other input
      // fields take no part in the comparison.
      std::string signature =
          action + ":" + (input.contains("coordinate") ? input["coordinate"].dump() : "");
      recent_.push_back(signature);
      if (recent_.size() > kStuckWindow) recent_.pop_front();
      // The fifth identical action is not carried out; its tool call is answered with a hint and a
      // fresh picture instead.
      if (recent_.size() == kStuckWindow &&
          std::all_of(recent_.begin(), recent_.end(), [&](auto& s) { return s == recent_[0]; })) {
        core::log("Stuck — same action 5x. Injecting hint.", "WARN");
        auto shot = co_await anchored_screenshot();
        results.push_back(llm::tool_result_block(
            id, Record::array(
                    {text_block("You seem stuck. Try a different approach."), image_block(shot)})));
        // Starts the count over, so the next hint needs five more identical actions.
        recent_.clear();
        continue;
      }
      // Answered here without execute_action, so it emits no event, though it has already counted
      // towards being stuck.
      if (action == "screenshot") {
        auto shot = co_await anchored_screenshot();
        results.push_back(llm::tool_result_block(id, Record::array({image_block(shot)})));
        continue;
      }
      co_await reanchor();
      ActionContext ctx;
      ctx.stop = &controls.stop_event;
      ctx.abort = opts_.abort_event;
      ctx.copy_guard = opts_.copy_guard.get();
      auto shot = co_await execute_action(*browser_, action, input, &ctx);
      // The action reports which page its picture shows; without a target_page, the next action is
      // anchored there.
      shot_page_ = ctx.shot_page;
      // Ends the mission at once; the results gathered in this turn are dropped.
      if (ctx.refused) co_return result("clipboard_busy", last_text_);
      if (opts_.target_page) co_await switch_quietly(opts_.target_page);
      std::string said = "Action '" + action + "' executed.";
      if (!ctx.note.empty()) said += " " + ctx.note;
      results.push_back(llm::tool_result_block(
          id, Record::array({text_block(said), image_block(shot.value_or(""))})));
      // Events are for named agents only. The phase is passed on only if the caller set it,
      // without the fallback to the current phase that give_up uses.
      if (!agent().empty()) {
        std::string description =
            last_text_.empty() ? "Action: " + action : core::cut_chars(last_text_, 200);
        std::optional<Record> phase;
        if (opts_.phase) phase = Record(*opts_.phase);
        cloud::emit_event(
            "cua_action", phase, agent(),
            Record{{"action", action}, {"description", description}, {"iteration", iteration}});
      }
    }
    if (aborted()) co_return result("aborted", last_text_);
    messages_.push_back(Record{{"role", "user"}, {"content", results}});
  }
  // The results of the last turn were stored but never sent, so the text is what the model said
  // before seeing them.
  co_return result("max_iterations", last_text_);
}

}  // namespace

asio::awaitable<Record> agent_loop(const core::llm::AnthropicClient& client, BrowserPtr browser,
                                   std::string system_prompt, std::string user_message,
                                   AgentLoopOptions options) {
  // A mission that may copy: once it has ended without its copy, its guard's late-copy mark.
  const CopyGuardPtr guard = options.copy_guard;
  // The default time point stands for no cap, so the guard is told only about a real end.
  if (guard && options.ends_by != std::chrono::steady_clock::time_point{}) guard->ends_by(options.ends_by);
  // Copies taken now, because browser and options are moved into the conversation and are still
  // needed when it ends.
  const BrowserPtr session = browser;
  const cdp::PagePtr target = options.target_page;
  Conversation conversation(client, std::move(browser), std::move(system_prompt),
                            std::move(options));
  Record result;
  try {
    result = co_await conversation.run(std::move(user_message));
  } catch (...) {
    // A handler cannot co_await, so the guard is let go by a plain call rather than by finish.
    if (guard) guard->abandon();
    throw;
  }
  if (guard) {
    // Named, not a conditional in the co_await's operand: g++ 12 destroys a class-type
    // temporary made in a branch there twice (the page's count drops one too many).
    cdp::PagePtr page = target;
    if (!page && session) page = session->page;
    // A stopped or aborted mission ends now: no last look for its copy.
    const std::string status = result.value("status", std::string());
    co_await guard->finish(std::move(page), status != "stopped" && status != "aborted");
  }
  co_return result;
}

asio::awaitable<Record> agent_loop_within(std::chrono::steady_clock::duration cap,
                                          const core::llm::AnthropicClient& client, BrowserPtr browser,
                                          std::string system_prompt, std::string user_message,
                                          AgentLoopOptions options) {
  // Replaces any end the caller had set. If the wait clock reads 100 s and cap is 60 s, the guard
  // is told 160 s.
  options.ends_by = core::wait_clock().now() + cap;
  co_return co_await core::with_timeout(agent_loop(client, std::move(browser), std::move(system_prompt),
                                                   std::move(user_message), std::move(options)),
                                        cap);
}

}  // namespace zv::browser
