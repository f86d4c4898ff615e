/*
 * Turns a screenshot and a flow context into one proposed action through a forced tool call to the
 * model. ask() checks the budget, builds the request and starts attempt(), which races an HTTP
 * request on a worker against a timer; on_answer() sorts the outcome, answered() logs it and
 * finish() reports it once. This chain shares one AskRun, whose attempt number and finished flag
 * let late events be recognized and dropped. Time-outs, transport errors and unreadable answers
 * come back as declare_failure results, while an exhausted budget or a cancellation reaches the
 * caller as an error.
 */
#include "plugins/vision/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "plugins/vision/log.hpp"
#include "plugins/vision/worker.hpp"

namespace zv::vision {

namespace {

// Wall-clock seconds since the epoch.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A context value as log lines give it: "?" when the key is missing.
std::string log_value(const Record& ctx, const char* key) {
  if (!ctx.is_object()) return "?";
  auto it = ctx.find(key);
  return it == ctx.end() ? "?" : plain_text(*it);
}

// Zero and false are not empty, so a phase of 0 still appears in the message, while null, "", []
// and {} are left out.
bool is_empty_value(const Record& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// The keys written into the model's message, in this order.
constexpr const char* kMessageKeys[] = {
    "workflow_name", "phase",    "current_step", "last_action",       "expected_outcome",
    "attempts",      "platform", "context_hint", "forbidden_actions", "success_signals"};

// A key's text in the task sentence: its plain text when present, `fallback` when absent.
std::string task_value(const Record& ctx, const char* key, const char* fallback) {
  if (!ctx.is_object()) return fallback;
  auto it = ctx.find(key);
  return it == ctx.end() ? std::string(fallback) : plain_text(*it);
}

// A member read by attribute: the value, or none when absent.
const Record* member(const Record& obj, const char* key) {
  // The pointer refers into `obj` and must not outlive it. A key that holds null gives a pointer
  // to that null, not nullptr, so callers that care test for both.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::int64_t token_count(const Record* usage, const char* key) {
  if (usage == nullptr || usage->is_null()) return 0;
  const Record* v = member(*usage, key);
  if (v == nullptr || v->is_null()) return 0;
  // A count sent as a real is truncated (12.9 gives 12), and a value of another type counts as 0
  // instead of failing the whole answer.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
  return 0;
}

// `confidence` read as a real: a number or a numeric text; anything else fails the parse.
double read_confidence(const Record& v) {
  if (v.is_number() || v.is_boolean()) return *_opt_float(v);
  if (v.is_string()) {
    if (auto f = parse_real(v.get_ref<const std::string&>())) return *f;
    throw ValueError("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  // An explicit null ends here, whereas an absent confidence is never passed in and stays 0.0.
  // on_answer() turns either exception of this function into a declare_failure.
  throw TypeError("float() argument must be a string or a real number, not " +
                  std::string(v.is_null() ? "None" : v.type_name()));
}

// The text form of a required text field: "" when missing.
std::string text_field(const Record& input, const char* key) {
  const Record* v = member(input, key);
  return v == nullptr ? std::string() : plain_text(*v);
}

// Gives null for a missing key, so that the optional readers see absent and null alike.
Record field(const Record& input, const char* key) {
  const Record* v = member(input, key);
  return v == nullptr ? Record(nullptr) : *v;
}

}  // namespace

// --- construction ------------------------------------------------------------------------------

VisionClient::VisionClient(std::string api_key, ClientOptions options)
    : metrics(loaded()),
      api_key_(std::move(api_key)),
      call_budget_(options.call_budget),
      on_action_(std::move(options.on_action)),
      loaded_(loaded()),
      endpoint_(endpoint_from_env()) {
  // build() catches this and passes it to its callback; code that constructs a client directly
  // gets the exception itself.
  if (api_key_.empty()) throw std::runtime_error(kNoKeyText);
  default_model_ = options.default_model.value_or(loaded_->MODEL_SONNET);
}

// Looks for the key in the options, then asks the resolver from loaded(), then reads the
// environment; the first non-empty one wins. Failures on the way go to `done` as an error, so
// callers have one place to handle them.
void VisionClient::build(std::shared_ptr<plugin::Call> call, ClientOptions options,
                         plugin::DoneWith<std::shared_ptr<VisionClient>> done) {
  auto finish_with = [](ClientOptions opts, std::optional<std::string> key,
                        const plugin::DoneWith<std::shared_ptr<VisionClient>>& d) {
    if (!key || key->empty()) {
      const char* env = std::getenv("ANTHROPIC_API_KEY");
      if (env && *env) key = env;
    }
    std::shared_ptr<VisionClient> client;
    std::exception_ptr err;
    try {
      if (!key || key->empty()) throw std::runtime_error(kNoKeyText);
      client = std::make_shared<VisionClient>(std::move(*key), std::move(opts));
    } catch (...) {
      err = std::current_exception();
    }
    // Called outside the try block, so that an exception thrown by the callback is not mistaken
    // for a failed construction.
    d(err, std::move(client));
  };
  if (options.api_key && !options.api_key->empty()) {
    // Copied out first, because the options that hold it are moved in the same call.
    auto key = *options.api_key;
    finish_with(std::move(options), std::move(key), done);
    return;
  }
  std::shared_ptr<const Loaded> l;
  try {
    l = loaded();
  } catch (...) {
    done(std::current_exception(), nullptr);
    return;
  }
  if (l->resolve_api_key == nullptr) {
    finish_with(std::move(options), std::nullopt, done);
    return;
  }
  plugin::ResolveApiKeyFn resolve = l->resolve_api_key;
  run_on_worker<std::optional<std::string>>(
      std::move(call), [resolve] { return resolve(); },
      [options, done, finish_with](std::exception_ptr err, std::optional<std::string> key) {
        if (err) key.reset();  // a failing resolver is passed over
        finish_with(options, std::move(key), done);
      });
}

// --- screenshot --------------------------------------------------------------------------------

void VisionClient::screenshot(std::shared_ptr<plugin::Call> call, plugin::DoneWith<Shot> done,
                              bool /*full_page: the host's screenshot is the viewport*/) {
  call->page().screenshot([done](std::exception_ptr err, plugin::Screenshot shot) {
    if (err) {
      done(err, Shot{});
      return;
    }
    int w = shot.width_css;
    int h = shot.height_css;
    // Both sides are replaced even if only one is unusable: 1920 by 0 becomes 1280 by 800. Ratios
    // are later multiplied by these sizes, and a width of 0 would put every click at x = 0.
    if (w <= 0 || h <= 0) {
      w = 1280;
      h = 800;
    }
    // Zero, negative, infinite and NaN values all become 1.0.
    double dpr = std::isfinite(shot.dpr) && shot.dpr > 0 ? shot.dpr : 1.0;
    ImgMeta meta{w, h, dpr, wall_now()};
    done(nullptr, Shot{std::move(shot.png), meta});
  });
}

// --- the message -------------------------------------------------------------------------------

std::string VisionClient::_pick_model(const Record& ctx, bool high_stakes) const {
  // The rules are tried in order and the first match decides; default_model_ is left for contexts
  // that match none of them.
  const std::string& heavy = loaded_->MODEL_OPUS;
  if (high_stakes) return heavy;
  // Only a numeric zero matches: 0 and 0.0 do, the text "0" does not.
  if (const Record* phase = member(ctx, "phase");
      phase && phase->is_number() && phase->get<double>() == 0.0)
    return heavy;
  if (const Record* wf = member(ctx, "workflow_name"); wf && !wf->is_null()) {
    std::string name = plain_text(*wf);
    if (name == "phase0_login_verify" || name == "captcha_detect") return heavy;
  }
  if (const Record* attempts = member(ctx, "attempts"); attempts && core::truthy(*attempts)) {
    std::optional<std::int64_t> n;
    try {
      n = _opt_int(*attempts);
    } catch (const OverflowError&) {
      n.reset();
    }
    // An attempts value of 1 keeps the default model, 2 switches to the heavy one.
    if (n && *n >= 2) return heavy;
  }
  return default_model_;
}

std::string VisionClient::_build_user_message(const Record& ctx,
                                              const std::optional<std::string>& prompt,
                                              const ImgMeta& m) const {
  std::string out = "# Workflow context";
  // Context keys outside the table, such as the viewport entry that act() adds, do not get into
  // the message; the viewport section below is written from the screenshot's own data.
  for (const char* key : kMessageKeys) {
    const Record* v = member(ctx, key);
    if (v == nullptr || is_empty_value(*v)) continue;
    out += "\n";
    out += key;
    out += ": ";
    out += (v->is_array() || v->is_object()) ? core::dumps(*v) : plain_text(*v);
  }
  out += "\n\n# Viewport\n";
  // Reads, for example, "1280×800 CSS pixels (DPR 2.0)".
  out += fmt::format("{}\u00d7{} CSS pixels (DPR {:.1f})", m.width_css, m.height_css, m.dpr);
  out += "\n\n# Task\n";
  // A given prompt replaces the generated sentence entirely. Without one, a context holding just
  // the workflow_name "login" gives "Advance the login workflow. Current step: unknown. Goal: see
  // workflow_name above."
  if (prompt && !prompt->empty()) {
    out += *prompt;
  } else {
    out += "Advance the " + task_value(ctx, "workflow_name", "workflow") +
           " workflow. Current step: " + task_value(ctx, "current_step", "unknown") +
           ". Goal: " + task_value(ctx, "expected_outcome", "see workflow_name above") + ".";
  }
  return out;
}

Record VisionClient::_request_body(const std::string& model, const std::string& image,
                                   const std::string& user_message) const {
  Record image_block = Record::object();
  image_block["type"] = "image";
  image_block["source"] = Record{{"type", "base64"}, {"media_type", "image/png"}, {"data", _b64(image)}};
  Record text_block = Record::object();
  text_block["type"] = "text";
  text_block["text"] = user_message;
  Record message = Record::object();
  message["role"] = "user";
  message["content"] = Record::array({std::move(image_block), std::move(text_block)});
  Record body = Record::object();
  body["model"] = model;
  body["max_tokens"] = 512;
  // The API does not accept extended thinking together with a forced tool choice such as the one
  // below.
  body["thinking"] = Record{{"type", "disabled"}};
  body["system"] = _SYSTEM_PROMPT;
  body["tools"] = Record::array({_PROPOSE_ACTION_TOOL()});
  // Makes the model answer through the one tool offered. _parse_response() looks for this same
  // name, so the two must change together.
  body["tool_choice"] = Record{{"type", "tool"}, {"name", "propose_action"}};
  body["messages"] = Record::array({std::move(message)});
  return body;
}

// --- the answer --------------------------------------------------------------------------------

ActionResult VisionClient::_parse_response(const Record& resp, const std::string& model,
                                           double latency_ms,
                                           const std::optional<ImgMeta>& img_meta) const {
  const Record* usage = member(resp, "usage");
  std::int64_t in_tok = token_count(usage, "input_tokens");
  std::int64_t out_tok = token_count(usage, "output_tokens");
  std::optional<double> vw, vh;
  if (img_meta) {
    vw = img_meta->width_css;
    vh = img_meta->height_css;
  }
  const Record* content = member(resp, "content");
  // A missing content key throws and is reported as an unexpected error, while null or an empty
  // list falls through to the plain failure at the end.
  if (content == nullptr) throw TypeError("the response has no content");
  if (!content->is_null() && !content->is_array())
    throw TypeError(std::string("the response's content is not a list but ") + content->type_name());
  if (content->is_array()) {
    // The first propose_action call decides; text blocks, other tools and later calls are passed
    // over.
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      if (text_field(block, "type") != "tool_use" || text_field(block, "name") != "propose_action")
        continue;
      Record input = field(block, "input");
      // An empty input is no error: the defaults below turn it into declare_failure with
      // confidence 0.0.
      if (input.is_null() || (input.is_object() && input.empty())) input = Record::object();
      if (!input.is_object())
        throw TypeError(std::string("the tool input is not a mapping but ") + input.type_name());
      double confidence = 0.0;
      if (const Record* c = member(input, "confidence")) confidence = read_confidence(*c);
      ActionResult r;
      const Record* action = member(input, "action");
      r.action = action ? plain_text(*action) : "declare_failure";
      r.reason = text_field(input, "reason");
      r.confidence = confidence;
      r.next_expected_state = text_field(input, "next_expected_state");
      r.x_ratio = _norm_ratio(field(input, "x_ratio"), vw);
      r.y_ratio = _norm_ratio(field(input, "y_ratio"), vh);
      r.text = _opt_str(field(input, "text"));
      r.key = _opt_str(field(input, "key"));
      r.scroll_dy_ratio = _opt_float(field(input, "scroll_dy_ratio"));
      r.duration_ms = _opt_int(field(input, "duration_ms"));
      // Nothing is refused here. The flag leaves the action as proposed, and the act loop decides
      // what a low confidence means for it.
      r.low_confidence = confidence < LOW_CONFIDENCE_THRESHOLD;
      r.model_used = model;
      r.latency_ms = latency_ms;
      r.input_tokens = in_tok;
      r.output_tokens = out_tok;
      return r;
    }
  }
  return _failure_result("model did not return propose_action tool call", model, latency_ms,
                         in_tok, out_tok);
}

// Builds the result without recording it. _parse_response() needs this form because on_answer()
// records whatever it returns; going through _failure() there would record the same answer twice.
ActionResult VisionClient::_failure_result(const std::string& reason, const std::string& model,
                                           double latency_ms, std::int64_t in_tok,
                                           std::int64_t out_tok) const {
  ActionResult r;
  r.action = "declare_failure";
  r.reason = reason;
  r.confidence = 0.0;
  r.model_used = model;
  r.latency_ms = latency_ms;
  r.input_tokens = in_tok;
  r.output_tokens = out_tok;
  return r;
}

ActionResult VisionClient::_failure(const std::string& reason, const std::string& model,
                                    double latency_ms, std::int64_t in_tok, std::int64_t out_tok) {
  ActionResult r = _failure_result(reason, model, latency_ms, in_tok, out_tok);
  metrics.record(r);
  return r;
}

void VisionClient::_log_call(const ActionResult& r, const Record& ctx) const {
  log(Level::Info,
      fmt::format("vision: action={} confidence={:.2f} workflow={} phase={} model={} "
                  "latency_ms={:.0f} tokens={}/{} reason={}",
                  r.action, r.confidence, log_value(ctx, "workflow_name"), log_value(ctx, "phase"),
                  r.model_used, r.latency_ms, r.input_tokens, r.output_tokens,
                  first_chars(r.reason, 80)));
}

// --- one call ----------------------------------------------------------------------------------

struct VisionClient::AskRun {
  // Keeps the client alive while the run exists, even if the caller drops its own pointer.
  std::shared_ptr<VisionClient> self;
  std::shared_ptr<plugin::Call> call;
  ImgMeta meta;
  Record ctx;
  std::string model;
  Record body;
  double timeout_s = 20.0;
  bool transport_retry = true;
  double t0 = 0.0;
  // Number of the current attempt, negative during the pause before a retry. Timers and answers
  // carry the number they were started with and are ignored when it differs.
  int attempt = 0;
  bool finished = false;
  plugin::DoneWith<ActionResult> done;

  double latency_ms() const { return (wall_now() - t0) * 1000.0; }
};

// Time-out, answer and cancellation all end here, and the first one wins. `done` is emptied before
// it is called, so the run does not hold on to what the callback captured.
void VisionClient::finish(const std::shared_ptr<AskRun>& run, std::exception_ptr err,
                          ActionResult result) {
  if (run->finished) return;
  run->finished = true;
  auto done = std::move(run->done);
  run->done = nullptr;
  if (done) done(err, std::move(result));
}

void VisionClient::ask(std::shared_ptr<plugin::Call> call, std::string image, ImgMeta img_meta,
                       Record flow_context, AskOptions options,
                       plugin::DoneWith<ActionResult> done) {
  // 1. The budget gate: nothing is sent, recorded or logged.
  if (metrics.call_count >= call_budget_) {
    done(std::make_exception_ptr(BudgetExceeded(fmt::format(
             "Vision call budget {} exceeded \u2014 escalate to CUA", call_budget_))),
         ActionResult{});
    return;
  }
  if (call->cancelled()) {
    done(std::make_exception_ptr(Cancelled()), ActionResult{});
    return;
  }
  // 2, 3. The model, the message, the start time.
  auto run = std::make_shared<AskRun>();
  // Needs a client that is owned by a shared pointer, as build() creates it.
  run->self = shared_from_this();
  run->call = call;
  run->meta = img_meta;
  run->model = _pick_model(flow_context, options.high_stakes);
  std::string message = _build_user_message(flow_context, options.prompt, img_meta);
  run->body = _request_body(run->model, image, message);
  // Moved only now, because the model and the message above are built from it.
  run->ctx = std::move(flow_context);
  run->timeout_s = options.timeout_s.value_or(loaded_->DEFAULT_TIMEOUT_S);
  run->transport_retry = options.transport_retry;
  run->done = std::move(done);
  run->t0 = wall_now();
  // A cancellation ends the call at once; what arrives later is dropped unrecorded.
  std::weak_ptr<AskRun> weak = run;
  // Holding the run weakly keeps this handler from retaining the request body, with its encoded
  // screenshot, once the run is over.
  call->on_cancel([weak] {
    if (auto r = weak.lock()) finish(r, std::make_exception_ptr(Cancelled()), ActionResult{});
  });
  attempt(std::move(run));
}

void VisionClient::attempt(std::shared_ptr<AskRun> run) {
  if (run->finished) return;
  // The local copy is what the timer and the worker's callback later compare with run->attempt to
  // see whether they still matter.
  const int n = ++run->attempt;
  VisionClient& self = *run->self;
  // The attempt's own time limit; the host's transport gets a later one of its own so that
  // an abandoned request ends in the end.
  std::weak_ptr<AskRun> weak = run;
  // A limit that is zero, negative, infinite or NaN means no timer at all, and the transport then
  // gets 24 hours.
  const bool bounded = std::isfinite(run->timeout_s) && run->timeout_s > 0;
  if (bounded) run->call->sleep(run->timeout_s, [weak, n](std::exception_ptr err) {
    auto r = weak.lock();
    // Nothing to do when the run is gone or finished, when another attempt has taken over, or when
    // the sleep ended with an error.
    if (!r || r->finished || r->attempt != n || err) return;
    double latency = r->latency_ms();
    log(Level::Warning, fmt::format("vision: timeout after {:.0f}ms (model={}, workflow={})",
                                    latency, r->model, log_value(r->ctx, "workflow_name")));
    ActionResult result = r->self->_failure(
        "vision timeout after " + core::float_text(r->timeout_s) + "s", r->model, latency);
    finish(r, nullptr, std::move(result));
  });
  plugin::HttpRequestFn http = self.loaded_->http_request;
  Endpoint endpoint = self.endpoint_;
  std::string key = self.api_key_;
  // The worker gets copies of what it needs, so it reads neither the run nor the client while
  // callbacks change them.
  Record body = run->body;
  // Ten seconds more than the timer, so that the timer normally reports first: a limit of 20 gives
  // the transport 30.
  double backstop = bounded ? run->timeout_s + 10.0 : 24 * 3600.0;
  run_on_worker<Record>(
      run->call,
      [http, endpoint, key, body, backstop] {
        return create_message(http, endpoint, key, body, backstop);
      },
      [run, n](std::exception_ptr err, Record resp) {
        on_answer(run, n, err, std::move(resp));
      });
}

void VisionClient::on_answer(std::shared_ptr<AskRun> run, int n, std::exception_ptr err,
                             Record resp) {
  // Drops an answer that arrives after a time-out or a cancellation, before it can reach the
  // metrics or the hook.
  if (run->finished || run->attempt != n) return;
  VisionClient& self = *run->self;
  if (err) {
    bool transport = false;
    bool timed_out = false;
    try {
      // Rethrown only to learn its kind. Anything but an ApiError leaves both flags false and is
      // reported as an unexpected error below.
      std::rethrow_exception(err);
    } catch (const ApiError& e) {
      transport = e.is_transport();
      timed_out = e.kind() == ApiError::Kind::Timeout;
    } catch (...) {
    }
    double latency = run->latency_ms();
    if (timed_out) {
      // The host's transport gave up first: the attempt's time-out all the same.
      log(Level::Warning, fmt::format("vision: timeout after {:.0f}ms (model={}, workflow={})",
                                      latency, run->model, log_value(run->ctx, "workflow_name")));
      finish(run, nullptr,
             self._failure("vision timeout after " + core::float_text(run->timeout_s) + "s",
                           run->model, latency));
      return;
    }
    if (transport && n == 1 && run->transport_retry) {
      log(Level::Info, "vision: transport error, retrying once: " + error_text(err));
      // The pause stands outside the attempts' time limits.
      run->attempt = -n;  // the first attempt's timer is over
      run->call->sleep(TRANSPORT_RETRY_DELAY_S, [run](std::exception_ptr sleep_err) {
        if (sleep_err || run->finished) return;  // a cancellation ends the call by itself
        run->attempt = 1;
        attempt(run);
      });
      return;
    }
    if (transport) {
      finish(run, nullptr,
             self._failure("transport error: " + error_type_name(err) + ": " + error_text(err),
                           run->model, latency));
      return;
    }
    log_exception("vision: unexpected error", err);
    finish(run, nullptr,
           self._failure("unexpected error: " + error_type_name(err) + ": " + error_text(err),
                         run->model, latency));
    return;
  }
  // Taken before the hook runs, so time spent in on_action_ does not count as model latency.
  double latency = run->latency_ms();
  ActionResult result;
  try {
    result = self._parse_response(resp, run->model, latency, run->meta);
    self.metrics.record(result);
  } catch (...) {
    auto e = std::current_exception();
    log_exception("vision: unexpected error", e);
    finish(run, nullptr,
           self._failure("unexpected error: " + error_type_name(e) + ": " + error_text(e),
                         run->model, latency));
    return;
  }
  if (!self.on_action_) {
    answered(run, std::move(result));
    return;
  }
  // The hook may report at once or later, and the caller gets the result only after that. Its
  // error is logged and the result stands; a report that comes after the run has ended is ignored.
  auto hook_done = [run, result](std::exception_ptr hook_err) {
    if (run->finished) return;
    if (hook_err) log(Level::Warning, "on_action hook raised: " + error_text(hook_err));
    answered(run, result);
  };
  try {
    self.on_action_(result, run->ctx, hook_done);
  } catch (...) {
    // A hook that throws is treated like one that reported the error, so the run still goes on to
    // answered().
    hook_done(std::current_exception());
  }
}

void VisionClient::answered(std::shared_ptr<AskRun> run, ActionResult result) {
  if (run->finished) return;
  // An error while logging still gives the caller an outcome: a declare_failure takes the place of
  // the result.
  try {
    run->self->_log_call(result, run->ctx);
  } catch (...) {
    auto e = std::current_exception();
    log_exception("vision: unexpected error", e);
    finish(run, nullptr,
           run->self->_failure("unexpected error: " + error_type_name(e) + ": " + error_text(e),
                               run->model, run->latency_ms()));
    return;
  }
  finish(run, nullptr, std::move(result));
}

// --- act ---------------------------------------------------------------------------------------

void VisionClient::act(std::shared_ptr<plugin::Call> call, Record flow_context,
                       AskOptions options, plugin::DoneWith<ActionResult> done) {
  auto self = shared_from_this();
  // The context is captured by move and the lambda is mutable, because the screenshot arrives
  // after act() has returned.
  screenshot(call, [self, call, ctx = std::move(flow_context), options,
                    done](std::exception_ptr err, Shot shot) mutable {
    if (err) {
      done(err, ActionResult{});
      return;
    }
    // A context that is no object is replaced by an empty one, since a key has to be added to it.
    // A viewport supplied by the caller is kept.
    Record copy = ctx.is_object() ? ctx : Record::object();
    if (!copy.contains("viewport"))
      copy["viewport"] = Record{{"w", shot.meta.width_css}, {"h", shot.meta.height_css},
                                {"dpr", shot.meta.dpr}};
    AskOptions o = options;
    // Set regardless of the caller's options, so a first transport error is retried once on this
    // path.
    o.transport_retry = true;
    self->ask(call, std::move(shot.png), shot.meta, std::move(copy), std::move(o), done);
  });
}

}  // namespace zv::vision
