#include "plugins/narrate/panel.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "plugins/narrate/gemini_call.hpp"
#include "plugins/narrate/log.hpp"
#include "plugins/narrate/png_crop.hpp"
#include "plugins/narrate/settings.hpp"
#include "plugins/narrate/text.hpp"

namespace zv::narrate {

namespace {

// The host stopped waiting for the call.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Runs `job` on a new thread, then `then(value)` on the host's loop. `job` holds nothing the
// loop owns. A job that raises hands `fallback` on.
template <class T>
void run_on_worker(const std::shared_ptr<plugin::Call>& call, std::function<T()> job,
                   std::function<void(T)> then, T fallback) {
  auto body = [call, job = std::move(job), then, fallback]() mutable {
    T value = fallback;
    try {
      value = job();
    } catch (...) {
    }
    job = nullptr;
    plugin::Call* c = call.get();
    c->post([call = std::move(call), then = std::move(then), value = std::move(value)]() mutable {
      auto keep = std::move(call);
      then(std::move(value));
      then = nullptr;
    });
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    call->post([then, fallback] { then(fallback); });
  }
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string plain(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string text_kwarg(const Record& kwargs, const char* name) {
  auto it = kwargs.find(name);
  return it == kwargs.end() ? std::string() : plain(*it);
}

std::string number_kwarg(const Record& kwargs, const char* name) {
  auto it = kwargs.find(name);
  return it == kwargs.end() || it->is_null() ? std::string("0") : plain(*it);
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// One narration as it goes from the loop to the workers and back.
struct Run : std::enable_shared_from_this<Run> {
  std::shared_ptr<plugin::Call> call;
  Record kwargs;
  plugin::DoneWith<Record> done;
  std::shared_ptr<const Settings> s;
  bool finished = false;
  std::string key;
  double now = 0.0;
  std::string png;
  std::string message;
  std::string working_error = "unknown";
  GeminiTarget target;

  void finish(std::exception_ptr err, Record value) {
    if (finished) return;
    finished = true;
    auto d = std::move(done);
    done = nullptr;
    if (d) {
      try {
        d(err, std::move(value));
      } catch (...) {
      }
    }
  }
  void nothing() { finish(nullptr, Record()); }

  void start() {
    auto self = shared_from_this();
    call->on_cancel([self] { self->finish(std::make_exception_ptr(Cancelled()), Record()); });
    auto resolver = s->resolve_gemini_api_key;
    run_on_worker<std::string>(
        call,
        [resolver]() -> std::string {
          // 1. The host's resolver; 2. the environment, then the user scope.
          std::string k;
          if (resolver) {
            try {
              k = resolver();
            } catch (...) {
              k.clear();
            }
          }
          if (k.empty()) {
            const char* env = std::getenv("GEMINI_API_KEY");
            if (env) k = env;
          }
          if (k.empty()) k = _read_user_scope_env_safe("GEMINI_API_KEY");
          return k;
        },
        [self](std::string k) { self->with_key(std::move(k)); }, std::string());
  }

  void with_key(std::string k) {
    if (finished) return;
    key = std::move(k);
    if (key.empty()) return nothing();  // 3. no log line, no metric
    now = wall_seconds();
    if (now - _M.last_call_ts < s->MIN_GAP_S) {
      ++_M.skipped_cooldown;
      return nothing();
    }
    if (_M.calls_this_phase >= s->PHASE_BUDGET) {
      ++_M.skipped_budget;
      if (_M.calls_this_phase == s->PHASE_BUDGET)
        log(Level::Warning, "narrate: phase budget " + std::to_string(s->PHASE_BUDGET) + " exhausted");
      return nothing();
    }
    auto self = shared_from_this();
    try {
      call->page().screenshot([self](std::exception_ptr err, plugin::Screenshot shot) {
        self->with_screenshot(err, std::move(shot));
      });
    } catch (...) {
      with_screenshot(std::current_exception(), plugin::Screenshot{});
    }
  }

  void with_screenshot(std::exception_ptr err, plugin::Screenshot shot) {
    if (finished) return;
    if (err) {
      _M.last_error = masked("screenshot: " + error_text(err), key);
      return nothing();
    }
    if (!(s->PANEL_CROP_RIGHT_FRACTION < 1.0)) return with_image(std::move(shot.png));
    auto self = shared_from_this();
    const double frac = s->PANEL_CROP_RIGHT_FRACTION;
    auto bytes = std::make_shared<std::string>(std::move(shot.png));
    run_on_worker<std::string>(
        call, [bytes, frac]() -> std::string { return _crop_right_fraction(*bytes, frac); },
        [self](std::string cropped) { self->with_image(std::move(cropped)); }, *bytes);
  }

  void with_image(std::string image) {
    if (finished) return;
    png = std::move(image);
    message = _user_message(kwargs);
    // 10. From here on the call is accepted: it counts, whatever the models answer.
    _M.last_call_ts = now;
    ++_M.calls_this_phase;
    ++_M.calls_total;
    target = GeminiTarget{s->http_request, gemini_base_url(), s->GEMINI_TIMEOUT_S};
    ask(0);
  }

  const std::string& model_at(int i) const {
    return i == 0 ? s->GEMINI_MODEL_PRIMARY : s->GEMINI_MODEL_FALLBACK;
  }

  void ask(int i) {
    auto self = shared_from_this();
    auto t = target;
    auto k = key;
    auto m = model_at(i);
    auto image = png;
    auto msg = message;
    Record crashed = Record::object();
    crashed["ok"] = false;
    crashed["status"] = 0;
    crashed["error"] = "requests: the request failed";
    crashed["latency_ms"] = 0.0;
    run_on_worker<Record>(
        call, [t, k, m, image, msg]() -> Record { return _call_gemini(t, k, m, image, msg); },
        [self, i](Record result) { self->answered(i, std::move(result)); }, crashed);
  }

  void answered(int i, Record result) {
    if (finished) return;  // cancelled: the answer is dropped
    const std::string& id = model_at(i);
    if (result.value("ok", false)) {
      ++_M.successes;
      bool found = false;
      for (auto& [name, n] : _M.by_model)
        if (name == id) {
          ++n;
          found = true;
        }
      if (!found) _M.by_model.emplace_back(id, 1);
      if (auto lat = result.find("latency_ms"); lat != result.end() && lat->is_number())
        _M.last_latency_ms = lat->get<double>();
      Record data = result.contains("data") && result["data"].is_object() ? result["data"] : Record::object();
      data["_source"] = "vision";
      data["_model"] = id;
      return finish(nullptr, std::move(data));
    }
    auto err = result.find("error");
    working_error = (err != result.end() && err->is_string()) ? err->get<std::string>() : "unknown";
    working_error = masked(working_error, key);
    if (id == s->GEMINI_MODEL_PRIMARY) {
      std::string status = result.contains("status") ? plain(result["status"]) : "None";
      log(Level::Info, "narrate: primary failed (status=" + status + " err=" + working_error +
                           ") \u2014 trying fallback");
      if (i == 0) return ask(1);
    }
    ++_M.failures;
    _M.last_error = working_error;
    nothing();
  }
};

}  // namespace

std::string _read_user_scope_env_safe(const std::string&) { return std::string(); }

std::string _user_message(const Record& kwargs) {
  std::string workflow = text_kwarg(kwargs, "workflow_name");
  if (workflow.empty()) workflow = "?";
  return "Agent: " + text_kwarg(kwargs, "agent") + "  Phase: " + number_kwarg(kwargs, "phase") +
         "  Workflow: " + workflow + "\nLast known DOM scrape: progress=\"" +
         first_chars(text_kwarg(kwargs, "last_dom_progress"), 140) + "\" sources=" +
         number_kwarg(kwargs, "last_dom_sources") + " steps_count=" +
         number_kwarg(kwargs, "last_dom_steps_n") +
         "\nThe side panel is on the right of the screenshot. Extract panel state and produce the JSON.";
}

void narrate_panel(std::shared_ptr<plugin::Call> call, Record kwargs, plugin::DoneWith<Record> done) {
  auto run = std::make_shared<Run>();
  run->call = std::move(call);
  run->kwargs = std::move(kwargs);
  run->done = std::move(done);
  run->s = settings();
  run->start();
}

}  // namespace zv::narrate
