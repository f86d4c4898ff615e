/*
 * Hands one shared client to callers, starting a build only when none exists and none is running.
 * Callers that arrive during a build are queued and answered together when it ends. The state is
 * replaced whole by a forget, so a build under way still answers its own waiters through the state
 * it captured.
 */
#include "plugins/vision/default_client.hpp"

#include <vector>

namespace zv::vision {

namespace {

using Waiter = plugin::DoneWith<std::shared_ptr<VisionClient>>;

// One load's process-wide client and the callers waiting for its build.
struct DefaultState {
  std::shared_ptr<VisionClient> _default;
  bool building = false;
  std::vector<Waiter> waiters;
};

std::shared_ptr<DefaultState> g_state = std::make_shared<DefaultState>();

}  // namespace

void _forget_default_client() { g_state = std::make_shared<DefaultState>(); }

void default_client(std::shared_ptr<plugin::Call> call, Waiter done) {
  auto state = g_state;
  if (state->_default) {
    done(nullptr, state->_default);
    return;
  }
  // A cancelled caller stops waiting at once; the build goes on for the others.
  auto fired = std::make_shared<bool>(false);
  Waiter once = [fired, done = std::move(done)](std::exception_ptr err,
                                                std::shared_ptr<VisionClient> client) {
    if (*fired) return;
    *fired = true;
    done(err, std::move(client));
  };
  call->on_cancel([once] { once(std::make_exception_ptr(Cancelled()), nullptr); });
  // The queue entry and the building flag must be in place first, because the build may complete
  // before it returns.
  state->waiters.push_back(once);
  if (state->building) return;
  state->building = true;
  VisionClient::build(std::move(call), ClientOptions{},
                      [state](std::exception_ptr err, std::shared_ptr<VisionClient> client) {
                        state->building = false;
                        if (!err) state->_default = client;
                        // Moving the list out lets a waiter ask again from its callback without
                        // changing the vector being walked.
                        auto waiters = std::move(state->waiters);
                        state->waiters.clear();
                        for (auto& w : waiters) w(err, client);
                      });
}

void reset_default_metrics() {
  auto state = g_state;
  if (!state->_default) return;
  state->_default->metrics.reset();
}

}  // namespace zv::vision
