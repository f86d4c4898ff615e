// The pairing after its handshake: On Startup (the choice only), the API keys, the browser
// sign-ins of profile 1 and of any profiles added, and Ready (the supervisor armed or torn down,
// the closing banner). Stage 1 (cli/pair.hpp) awaits it and undoes the pairing on a false
// result or an error.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/login_flow.hpp"
#include "cli/pair.hpp"
#include "core/paths.hpp"
#include "supervisor/service_common.hpp"

namespace zv::browser {
class Browser;
}
namespace zv::core::llm {
class AnthropicClient;
}

namespace zv::cli {

// Stages 2 to 5. False: Ctrl+C at On Startup or at the keys, end of input or Ctrl+C during
// profile 1's sign-in, or no Chrome for it. True: the run reached the banner, or the account
// check refused profile 1 (the pairing stays; the refusal's advice is the way out). Every
// other error, and Ctrl+C outside the questions, leaves it unchanged.
asio::awaitable<bool> _continue_pair_stages_2_to_5(PairStagesArgs args);

// What the stages share: the parameters, the On Startup choice, the verifier client, the
// service table and profile 1's sign-ins. The members read the current values.
class PairStagesFlow {
 public:
  explicit PairStagesFlow(PairStagesArgs args);
  ~PairStagesFlow();
  PairStagesFlow(const PairStagesFlow&) = delete;
  PairStagesFlow& operator=(const PairStagesFlow&) = delete;

  asio::awaitable<bool> run();

  // "        [ok]  Claude      Pro ✓": the mark, the name padded to `pad`, the dim detail.
  void _emit_row(const std::string& name, bool ok, const std::string& label) const;
  // Profile 1's account check: true refuses the pairing when the machine was paired to
  // another account before and Google sign-in cookies of that account remain. A read that
  // fails asks the user before an account switch goes on.
  asio::awaitable<bool> _p1_security(std::shared_ptr<browser::Browser> browser);
  // Profile 1's sign-ins to the device document (`logins`) or to the legacy token document;
  // nothing without the process's Firestore client. Never throws for a failed write.
  void _push_firestore_progress() const;

  // Parameters.
  std::string profile_dir;
  std::string linked_uid;
  std::string linked_email;
  std::optional<std::string> _initial_paired_uid;
  std::string token;
  std::string device_id_for_progress;

  // State.
  bool enable_on_startup = false;
  std::unique_ptr<core::llm::AnthropicClient> _setup_cua_client;
  std::vector<core::LoginService> services;
  size_t pad = 0;
  LoginResults results;
  std::vector<std::string> _logged_in;
  std::vector<std::string> _not_logged_in;

 private:
  asio::awaitable<bool> on_startup();  // false: cancelled
  asio::awaitable<bool> api_keys();    // false: cancelled
  asio::awaitable<void> browser_opening();
  // The stage function's result when the sign-ins end it; none to go on to Ready.
  asio::awaitable<std::optional<bool>> sign_ins();
  asio::awaitable<void> add_profiles();
  asio::awaitable<void> ready();

  LoginOneProfileFn sign_in_;
};

namespace detail {
// Arming and disarming as Ready calls them, and its read of the armed backend's health answer
// (`lastHeartbeatAt`: 0 while no worker reached the store); tests put scripted records in
// their place (empty functions restore the platform's own).
struct PairSupervisorOps {
  std::function<supervisor::ArmResult()> arm;
  std::function<supervisor::DisarmResult()> disarm;
  std::function<long long()> heartbeat_at;
};
void set_pair_supervisor_ops_for_tests(PairSupervisorOps ops);
}  // namespace detail

}  // namespace zv::cli
