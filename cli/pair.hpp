// The `--pair` command: stage 1 ("Token setup") binds this machine to the user's account
// through the pair-code handshake, stores the device state, confirms the device document,
// reads the device's owner and hands over to stages 2 to 5. A pairing that stops after the
// exchange without those stages finishing is undone (`_cleanup_partial_pair`).
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::cli {

// What stage 1 hands to stages 2 to 5.
struct PairStagesArgs {
  std::string profile_dir;
  std::string linked_uid;
  std::string linked_email;
  // The paired uid the configuration named before this pairing wrote it (none when unpaired),
  // for the account-switch check of the later stages.
  std::optional<std::string> initial_paired_uid;
  std::string token;  // empty: a pairing of the device user
  std::string device_id_for_progress;
};

// Stages 2 to 5: true when they ran to their end.
using PairStages = std::function<asio::awaitable<bool>(PairStagesArgs)>;

// The slot the module load fills with stages 2 to 5 (required).
void set_pair_stages(PairStages stages);
PairStages pair_stages();

// The body of `--pair`. `profile_dir` empty: worker 1's profile folder. Failures are reported
// on the console; only errors and Ctrl+C that stage 1 does not handle reach the caller. True
// only when the device ended paired, through stages 2 to 5.
asio::awaitable<bool> cmd_pair_v2(std::string profile_dir);
// The account service's settings that pairing needs and that are blank, in the order
// PROJECT_ID, WEB_API_KEY, FE_BASE_URL.
std::vector<std::string> _missing_pair_settings();

// Undoes a partly completed pairing, each step on its own: the server-side retire, the
// keystore wipe, the configuration removal and the supervisor disarm. Blocking; never throws
// for a failed step.
void _cleanup_partial_pair(const std::string& device_id);

// The pair code's QR symbol as text: one character cell per module, a border of one module,
// error-correction level L; `inverted` draws light modules dark (for colour terminals). Throws
// when the QR-code library cannot be opened or the code cannot be encoded.
std::string _pair_qr_text(const std::string& code, bool inverted);

}  // namespace zv::cli
