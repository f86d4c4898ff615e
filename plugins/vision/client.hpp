// The plug-in's one road to the vision model: a screenshot of the page, a short description of
// where the workflow stands, one forced `propose_action` tool call to a Claude model through the
// Messages API, and the typed ActionResult it proposes. Every failure but the budget and a
// cancellation comes back as a "declare_failure" result, so callers fall through to computer
// use without handling errors.
//
// Threads: every operation is started on the host's loop and completes there; the request
// itself runs on a worker thread and comes back through the call's `post`. The ledger
// (`metrics`) is touched on the loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "plugins/vision/metrics.hpp"
#include "plugins/vision/records.hpp"
#include "plugins/vision/transport.hpp"

namespace zv::vision {

// What a cancelled call completes with: the host has stopped waiting.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("vision call cancelled") {}
};

// Awaited with every answered call's result and the flow context it was asked with; a failure
// passed to its Done is only logged.
using OnAction = std::function<void(const ActionResult&, const Record& flow_context, plugin::Done)>;

struct ClientOptions {
  std::optional<std::string> api_key;        // else the host's resolver, else ANTHROPIC_API_KEY
  std::optional<std::string> default_model;  // else MODEL_SONNET
  int call_budget = DEFAULT_CALL_BUDGET;
  OnAction on_action;
};

struct AskOptions {
  std::optional<std::string> prompt;
  bool high_stakes = false;
  std::optional<double> timeout_s;  // else DEFAULT_TIMEOUT_S
  bool transport_retry = true;
};

struct Shot {
  std::string png;
  ImgMeta meta;
};

inline constexpr const char* kNoKeyText =
    "VisionClient: no API key. Pass api_key= or set ANTHROPIC_API_KEY.";

class VisionClient : public std::enable_shared_from_this<VisionClient> {
 public:
  // Resolves the key (an explicit one; else the host's resolver, run on a worker thread; else
  // ANTHROPIC_API_KEY) and builds the client; fails with kNoKeyText when none is found. A
  // failing resolver is passed over silently. `done` runs on the loop, possibly before
  // `build` returns.
  static void build(std::shared_ptr<plugin::Call> call, ClientOptions options,
                    plugin::DoneWith<std::shared_ptr<VisionClient>> done);

  // A client with a key already resolved (not empty) under the current load.
  VisionClient(std::string api_key, ClientOptions options);

  // The viewport's PNG with its ImgMeta: 1280 by 800 when the page reports no size, a pixel
  // ratio of 1.0 when it reports none usable. A failed capture reaches the caller.
  void screenshot(std::shared_ptr<plugin::Call> call, plugin::DoneWith<Shot> done,
                  bool full_page = false);
  // One model call on `image`. Fails only with BudgetExceeded (nothing sent) or a cancellation
  // of `call`; everything else is a result.
  void ask(std::shared_ptr<plugin::Call> call, std::string image, ImgMeta img_meta,
           Record flow_context, AskOptions options, plugin::DoneWith<ActionResult> done);
  // A screenshot, then `ask` on a copy of the context that also holds the viewport (unless it
  // has one), with the transport retry on.
  void act(std::shared_ptr<plugin::Call> call, Record flow_context, AskOptions options,
           plugin::DoneWith<ActionResult> done);

  std::string _pick_model(const Record& flow_context, bool high_stakes) const;
  std::string _build_user_message(const Record& flow_context,
                                  const std::optional<std::string>& prompt,
                                  const ImgMeta& img_meta) const;
  // The create-message request of one attempt.
  Record _request_body(const std::string& model, const std::string& image,
                       const std::string& user_message) const;
  ActionResult _parse_response(const Record& resp, const std::string& model, double latency_ms,
                               const std::optional<ImgMeta>& img_meta) const;
  ActionResult _failure_result(const std::string& reason, const std::string& model,
                               double latency_ms, std::int64_t in_tok = 0,
                               std::int64_t out_tok = 0) const;
  ActionResult _failure(const std::string& reason, const std::string& model, double latency_ms,
                        std::int64_t in_tok = 0, std::int64_t out_tok = 0);
  void _log_call(const ActionResult& result, const Record& flow_context) const;

  const std::string& _default_model() const { return default_model_; }
  int _call_budget() const { return call_budget_; }
  const Endpoint& endpoint() const { return endpoint_; }

  VisionMetrics metrics;

 private:
  struct AskRun;
  static void attempt(std::shared_ptr<AskRun> run);
  static void on_answer(std::shared_ptr<AskRun> run, int attempt, std::exception_ptr err,
                        Record resp);
  static void answered(std::shared_ptr<AskRun> run, ActionResult result);
  static void finish(const std::shared_ptr<AskRun>& run, std::exception_ptr err,
                     ActionResult result);

  std::string api_key_;
  std::string default_model_;
  int call_budget_;
  OnAction on_action_;
  std::shared_ptr<const Loaded> loaded_;
  Endpoint endpoint_;
};

}  // namespace zv::vision
