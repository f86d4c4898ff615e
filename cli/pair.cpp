/*
 * Pairs this device with an account: it runs the first stage itself and leaves the later ones to a
 * replaceable callback. cmd_pair_v2 stops early while account settings are blank; otherwise one
 * Stage1 object gets a poll secret, runs the handshake that shows the code, saves the result and
 * reads the owner from the device's document. The owner's uid then goes to the callback, which
 * must have been installed through set_pair_stages by that time. Once the handshake has yielded a
 * device id, an exception, an unreadable owner or a callback answering false leads to
 * _cleanup_partial_pair, which undoes server-side and local state in separate steps.
 */
#include "cli/pair.hpp"

#include <fmt/format.h>
#include <qrencode.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "cli/pair_util.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/device_patch.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/pair_flow.hpp"
#include "cloud/user_token.hpp"
#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/spinner.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/worker.hpp"
#include "firebase/firestore_rest.hpp"
#include "outside/auth.hpp"
#include "supervisor/command_runner.hpp"

namespace zv::cli {

using namespace zv::core;
namespace v2 = zv::cloud::auth::v2_flow;
namespace fs = std::filesystem;

namespace {

// Guards g_stages. It is held only while the callback is copied or replaced, not while the
// callback runs.
std::mutex g_stages_mu;
PairStages g_stages;

PairStages stages() {
  std::lock_guard lock(g_stages_mu);
  return g_stages;
}

// Flushes after each write, so text without a newline, such as the waiting counter that ends in
// "\r", appears at once.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void line(const std::string& s) { out(s + "\n"); }

std::string first_chars(const std::string& s, size_t n) { return cut_chars(s, n); }

// The device's owner as its document names it.
struct Owner {
  // label is the display name, else the email's part before "@", else empty. read_owner hands out
  // an Owner only when uid is not empty; label and email may both be missing.
  std::string uid, label, email;
};

// Firestore's REST form wraps each value in an object keyed by its type, as in {"ownerUid":
// {"stringValue": "abc"}}. A missing field, another type or a non-object record gives an empty
// string, so callers cannot tell absent from empty.
std::string field_text(const Record& fields, const char* name) {
  if (!fields.is_object()) return {};
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_object()) return {};
  auto sv = it->find("stringValue");
  if (sv == it->end() || !sv->is_string()) return {};
  return sv->get<std::string>();
}

// The owner read: retried with back-off for up to two minutes (a short network loss right after
// the claim must not undo a confirmed pairing); only a refusal that will not change ends it
// sooner.
constexpr auto kOwnerReadWindow = std::chrono::minutes(2);
constexpr std::array<std::chrono::seconds, 5> kOwnerReadBackoff = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(15)};  // the last one repeats

// What the owner read came to: the owner, or why there is none.
struct OwnerRead {
  // Exactly one of the two carries the result: why stays empty when owner is set, and owner is
  // empty when why gives the reason.
  std::optional<Owner> owner;
  std::string why;
};

// One pairing attempt, with the state that its steps and the handshake's callbacks share. The
// callbacks hold a pointer to the object, so it must stay in place until run() has finished.
class Stage1 {
 public:
  // Tracing needs the variable to be exactly "1"; "true" leaves it off. The clock for the trace
  // offsets starts here.
  explicit Stage1(std::string profile_dir) : profile_dir_(std::move(profile_dir)) {
    const char* trace = std::getenv("VX_PAIR_TRACE");
    trace_ = trace && std::string(trace) == "1";
    t0_ = std::chrono::steady_clock::now();
  }

  asio::awaitable<void> run();
  // The pairing ran through stages 2 to 5.
  bool completed() const { return pair_completed_; }

 private:
  // Drops DEBUG lines unless tracing is on; other kinds are logged either way. The offset is
  // padded to five characters, so 3.456 seconds gives "[pair + 3.46s]".
  void pt(const std::string& msg, const std::string& kind = "DEBUG") const {
    if (!trace_ && kind == "DEBUG") return;
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    log("[pair +" + fmt::format("{:5.2f}", secs) + "s] " + msg, kind);
  }

  // Called when the code arrives and again after the handshake, so a second call has to do
  // nothing; the emptied optional ensures that.
  void stop_init_spinner() {
    if (!init_spinner_) return;
    // Empties the optional even if leave() throws, so the later call does not leave the same
    // spinner twice.
    struct Empty {
      std::optional<_SyncSpinnerCtx>& s;
      ~Empty() { s.reset(); }
    } empty{init_spinner_};
    init_spinner_->leave();
  }

  void on_code(const std::string& pair_code);
  void on_waiting(double elapsed);
  // The owner read with its retries, saying so on `spinner`.
  asio::awaitable<OwnerRead> read_owner(const v2::PairResult& result, _AsyncSpinnerCtx& spinner);
  asio::awaitable<void> after_exchange(const v2::PairResult& result);

  std::string profile_dir_;
  bool trace_ = false;
  std::chrono::steady_clock::time_point t0_;
  std::optional<_SyncSpinnerCtx> init_spinner_;
  long long last_tick_ = -1;
  // The secret itself goes only to the local saved state here; the handshake's arguments carry its
  // hash.
  std::string poll_secret_;
  std::optional<std::string> initial_paired_uid_;
  // Set only after the handshake returned an id. A non-empty value tells run() that there is
  // something to undo.
  std::string captured_device_id_;
  // Turns true only when the stages callback answers true. Every other way out leaves it false,
  // which is what triggers the clean-up.
  bool pair_completed_ = false;
};

void Stage1::on_code(const std::string& pair_code) {
  stop_init_spinner();
  // An eight-character code is split for reading, so ABCD1234 is shown as ABCD-1234; other lengths
  // stay as they are. The QR code gets the undashed form.
  std::string shown =
      pair_code.size() == 8 ? pair_code.substr(0, 4) + "-" + pair_code.substr(4) : pair_code;
  line("");
  line("  " + _c(_DIM, "Pair code"));
  line("  " + _c(_BOLD + _ACCENT, shown));
  line("");
  // The code is already on screen as text, so a failed QR drawing is only a warning and the
  // pairing goes on.
  try {
    out(_pair_qr_text(pair_code, _USE_COLOR));
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (why.find("could not be loaded") != std::string::npos) {
      log("    QR code not shown: the QR-code library (libqrencode) is missing \u2014 run "
          "scripts/install-deps.sh to install the program's requirements.",
          "WARN");
    } else {
      log("    QR render failed: " + why, "WARN");
    }
  }
  line("");
  line("  " + _c(_DIM, "Enter this code in the Zelvane app:"));
  line("       " + _c(_ACCENT, "\u2022") + " Account \u2192 Pipeline Connection \u2192 Add Device");
  line("");
}

void Stage1::on_waiting(double elapsed) {
  long long sec = static_cast<long long>(elapsed);
  // Limits the output to one update in five seconds. With last_tick_ starting at -1 and a call
  // each second, the first line comes at 4 s, then at 9 s and 14 s.
  if (sec - last_tick_ < 5) return;
  last_tick_ = sec;
  // The carriage return lets the next update overwrite this one, and the trailing spaces cover
  // leftovers of a longer line.
  out("  " + _c(_DIM, "Waiting for FE claim... " + std::to_string(sec) + "s") +
      std::string(17, ' ') + "\r");
}

// Ends in one of four ways: the owner is found, the service answers 403 or 404, the window runs
// out after a failed read, or an interrupt is thrown. Other failures become text in `failure` and
// lead to another attempt.
asio::awaitable<OwnerRead> Stage1::read_owner(const v2::PairResult& result, _AsyncSpinnerCtx& spinner) {
  const std::string device_id = result.device_id;
  // Kept from before the loop because each retry changes the spinner's label; building on the
  // current label would pile up the retry notes.
  const std::string label = spinner.label();
  // Reads of the store: the window lasts its whole length on any clock.
  const auto deadline = wait_clock().now() + io_bound(kOwnerReadWindow);
  for (size_t attempt = 0;; ++attempt) {
    std::string failure;
    std::optional<Owner> owner;
    // The exceptions thrown inside this block are the way to ask for a retry: the handler below
    // turns them into the failure text.
    try {
      const std::string project = outside::auth::v2_flow::PROJECT_ID;
      if (project.empty()) throw std::runtime_error("no PROJECT_ID");
      if (!result.credentials) throw std::runtime_error("no credentials");
      const std::string token = result.credentials->token();
      // Captures copies, so the read holds no reference to this coroutine's locals.
      auto read = [project, token, device_id] {
        firebase::FirestoreRest rest({.project_id = project, .timeout = std::chrono::seconds(10)});
        return rest.get_document(cloud::device_doc::rest_path(device_id), token);
      };
      auto doc = co_await detail::blocking_until_interrupt(std::move(read));
      if (!doc) {
        const int status = doc.error().http_status;
        // The service's answer on this device's own document: it will not change by waiting.
        if (status == 403 || status == 404) {
          pt("owner read HTTP " + std::to_string(status) + " \u2014 giving up");
          OwnerRead refused;
          refused.why = status == 404 ? "HTTP 404: the device's document does not exist"
                                      : "HTTP 403: the device may not read its document";
          co_return refused;
        }
        // A status of 0 means there is no HTTP answer to quote, so the error's own description is
        // used; a 503 becomes "HTTP 503" and is retried.
        throw std::runtime_error(status != 0 ? "HTTP " + std::to_string(status) : doc.error().describe());
      }
      const Record& fields = doc.value().fields;
      Owner o;
      o.uid = field_text(fields, "ownerUid");
      std::string display = field_text(fields, "ownerDisplayName");
      o.email = field_text(fields, "ownerEmail");
      if (!display.empty()) {
        o.label = display;
      } else if (!o.email.empty()) {
        // Without an "@", find gives npos and substr keeps the whole string.
        o.label = o.email.substr(0, o.email.find('@'));
      }
      // A document that can be read but has no ownerUid counts as a failed attempt and is read
      // again.
      if (o.uid.empty()) throw std::runtime_error("the device document names no owner");
      owner = o;
    } catch (const KeyboardInterrupt&) {
      // Needs its own clause ahead of the general one, so that an interrupt leaves the loop and is
      // not retried as a read failure.
      throw;
    } catch (const std::exception& e) {
      rethrow_if_cancelled();
      failure = e.what();
    }
    if (owner) {
      pt("owner resolved \u2014 uid=" + first_chars(owner->uid, 14) + "\u2026 label='" +
         owner->label + "' email='" + owner->email + "'");
      OwnerRead found;
      found.owner = owner;
      co_return found;
    }
    // Without the owner's uid the pairing cannot finish: wait and ask again, never guess.
    const auto left = deadline - wait_clock().now();
    // The deadline is checked only after a failed read, so at least one read takes place, and an
    // owner found by a read that ran past the deadline still counts.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      pt("owner lookup failed: " + failure + " \u2014 giving up after 2 minutes");
      OwnerRead gone;
      gone.why = "no answer in 2 minutes; last: " + failure;
      co_return gone;
    }
    // The index stops at the last entry and the pause is cut to the time left. If reads took no
    // time, five pauses would use 30 s and six more of 15 s the other 90 s, making the twelfth
    // failed read the last.
    const auto pause = std::min<std::chrono::steady_clock::duration>(
        kOwnerReadBackoff[std::min(attempt, kOwnerReadBackoff.size() - 1)], left);
    pt("owner lookup failed: " + failure + " \u2014 retrying");
    spinner.set_label(label + " \u2014 owner not readable yet (" + cut_chars(failure, 60) + "), retrying");
    // A false result means the interrupt event ended the sleep early.
    if (!co_await sleep_for(pause, &interrupt_event())) throw KeyboardInterrupt{};
  }
}

// Works from the handshake's result to the stages callback. It reports failure either by throwing
// or by returning with pair_completed_ still false; run() cleans up in both cases, so nothing is
// undone here.
asio::awaitable<void> Stage1::after_exchange(const v2::PairResult& result) {
  // 7.
  line("");
  pt("exchange OK \u2014 deviceId=" + first_chars(result.device_id, 12) +
     "\u2026 uid=" + first_chars(result.uid, 14) + "\u2026");
  // Checked before anything is saved under an empty uid.
  if (result.uid.empty()) throw std::runtime_error("the handshake's result has no uid");
  // 8.
  save_user_mode_state(result.device_id, result.uid, poll_secret_);
  pt("refresh token saved to OS keystore");
  line("  " + _c(_OK, "\u2713") + " Refresh token saved to OS keystore.");
  // 9.
  OwnerRead read;
  {
    auto spinner = _async_spinner_ctx("Confirming with Zelvane");
    co_await spinner.enter();
    // C++ forbids co_await inside a catch handler, and the spinner has to be awaited to stop. The
    // exception is therefore kept, the spinner left, and the exception thrown on afterwards.
    std::exception_ptr err;
    try {
      const std::string device_id = result.device_id;
      auto patch = [device_id] {
        return cloud::_pair_patch_device(device_id, Record{{"pairConfirmedAt", true}},
                                         {"expireAt"});
      };
      // A false answer is not fatal: it is logged and the owner read still goes ahead.
      bool confirmed = co_await run_blocking(std::move(patch));
      if (confirmed) {
        pt("device confirmed in Firestore \u2014 FE tile should appear");
      } else {
        pt("device-confirm patch failed (heartbeat will retry)", "WARN");
      }
      read = co_await read_owner(result, spinner);
    } catch (...) {
      err = std::current_exception();
    }
    co_await spinner.leave();
    if (err) std::rethrow_exception(err);
  }
  if (!read.owner) {
    // Without its owner the device would stay paired to its own user, so the keys and the
    // owner checks of the later stages would look in the wrong account.
    log("Could not read this device's owner (" + read.why + ") \u2014 pairing undone. Run `" + _PROG +
            " --pair` again.",
        "ERROR");
    co_return;
  }
  const std::optional<Owner>& owner = read.owner;
  // 10.
  if (owner->uid != result.uid) {
    // The first save used the handshake's uid. This one repeats it with the owner's uid, keeping
    // the same device id and poll secret.
    save_user_mode_state(result.device_id, owner->uid, poll_secret_);
    pt("paired_uid updated: synth \u2192 " + first_chars(owner->uid, 14) + "\u2026");
  }
  // 11.
  std::string owner_text;
  if (!owner->label.empty() && !owner->email.empty()) {
    owner_text = _c(_BOLD, owner->label) + " " + _c(_DIM, "(" + owner->email + ")");
  } else if (!owner->label.empty()) {
    owner_text = _c(_BOLD, owner->label);
  } else if (!owner->email.empty()) {
    owner_text = _c(_BOLD, owner->email);
  } else {
    owner_text = _c(_BOLD, "your account");
  }
  line("");
  line("  " + _c(_DIM, "Device id  \u00b7") + "  " + _c(_BOLD, result.device_id));
  line("");
  line("  " + _c(_OK, "\u2713") + "  Linked to " + owner_text);
  line("");
  // 12, 13.
  pt("entering stages 2-5 (On Startup \u2192 API keys \u2192 Logins \u2192 Ready)");
  PairStagesArgs args;
  args.profile_dir = profile_dir_.empty() ? PROFILE_DIR.string() : profile_dir_;
  args.linked_uid = owner->uid;
  // Falls back from email to label to the first eight characters of the uid. The uid is known to
  // be non-empty here, so the later stages get some text to show.
  args.linked_email = !owner->email.empty()   ? owner->email
                      : !owner->label.empty() ? owner->label
                                              : first_chars(owner->uid, 8);
  args.initial_paired_uid = initial_paired_uid_;
  args.token = "";
  args.device_id_for_progress = result.device_id;
  // A local copy keeps the callable alive across the co_await, even if set_pair_stages replaces
  // the shared one meanwhile.
  PairStages next = stages();
  bool done = co_await next(std::move(args));
  pair_completed_ = done;
}

// Handshake failures and a Ctrl-C during the handshake are logged and end in a normal return,
// while cancellation and errors after the exchange are thrown on. A caller must therefore ask
// completed() and not take a plain return for success.
asio::awaitable<void> Stage1::run() {
  // 2.
  _setup_logo();
  _setup_step(1, 5, "Token setup");
  // 3.
  if (auto stored = load_poll_secret(); stored && !stored->empty()) {
    poll_secret_ = *stored;
    line("  " + _c(_DIM, "Reusing pollSecret from config \u2014 same hash \u2192 same Firestore "
                         "subdoc path."));
  } else {
    poll_secret_ = v2::generate_poll_secret();
    line("  " + _c(_OK, "\u2713") + " Minted new 256-bit pollSecret.");
  }
  // 4.
  v2::PairArgs args;
  args.poll_secret_hash = v2::compute_poll_secret_hash(poll_secret_);
  struct utsname uts {};
  std::string hostname, os_string;
  // If uname fails, the host name and system text stay empty and the handshake is still tried.
  if (::uname(&uts) == 0) {
    hostname = uts.nodename;
    os_string = std::string(uts.sysname) + " " + uts.release;
  }
  args.machine_name = hostname;
  args.hostname = hostname;
  args.os_string = os_string;
  args.on_code = [this](const std::string&, const std::string& code) { on_code(code); };
  args.on_waiting = [this](double elapsed) { on_waiting(elapsed); };
  // The paired uid before this pairing writes its own.
  initial_paired_uid_ = load_paired_uid();
  // 5.
  pt("calling /api/devices/initiate-pair...");
  // 6.
  v2::PairResult result;
  // Holds the handshake's exception until the spinner is stopped; the error is sorted by type only
  // after that, so its messages do not mix with the spinner.
  std::exception_ptr err;
  init_spinner_.emplace("Requesting a pair code");
  init_spinner_->enter();
  try {
    result = co_await v2::do_pair_v2(std::move(args));
  } catch (...) {
    err = std::current_exception();
  }
  // Needed when the handshake ended before a code arrived; if on_code already ran, this does
  // nothing.
  stop_init_spinner();
  if (err) {
    // Cancellation belongs to the caller and must get out before the handlers below, which would
    // log it and return normally. Returning from those needs no clean-up, as no device id has been
    // captured yet.
    if (is_cancellation(err)) std::rethrow_exception(err);
    line("");
    try {
      std::rethrow_exception(err);
    } catch (const v2::PollTimeout&) {
      pt("polling timed out \u2014 re-run --pair to start fresh", "ERROR");
    } catch (const v2::InitiatePairError& e) {
      pt(std::string("could not contact backend: ") + e.what(), "ERROR");
      const std::string base = outside::auth::v2_flow::FE_BASE_URL;
      if (!cloud::detail::token_safe_base_url(rstrip(base, "/"))) {
        // Refused before anything was sent: the address is what needs changing.
        log("  FE_BASE_URL must be an https:// address (or one on this machine, such as "
            "http://127.0.0.1:PORT): correct it where it is set, then run `" + _PROG + " --pair` again.",
            "ERROR");
      } else {
        // If no host can be taken from the address, the hint uses a general name instead.
        std::string host = url_hostname(base).value_or("the Zelvane web app");
        log("  Check internet + that " + host + " is reachable.", "ERROR");
      }
    } catch (const KeyboardInterrupt&) {
      log("Cancelled before exchange \u2014 nothing to clean up server-side.", "WARN");
      take_back_interrupt();
    } catch (const std::exception& e) {
      pt(std::string("unexpected error: ") + e.what(), "ERROR");
    }
    co_return;
  }
  // Thrown ahead of the guarded part: without an id there is no device for the clean-up to name.
  if (result.device_id.empty()) throw std::runtime_error("the handshake's result has no device_id");
  // 7-13, with the clean-up rule on every way out.
  captured_device_id_ = result.device_id;
  // Held back so the clean-up below runs first; the original exception is thrown on after it.
  std::exception_ptr later;
  try {
    co_await after_exchange(result);
  } catch (...) {
    later = std::current_exception();
  }
  // 14.
  if (!captured_device_id_.empty() && !pair_completed_) {
    line("");
    log("Pair interrupted \u2014 reverting partial state so your FE Account doesn't show a "
        "half-paired device tile.",
        "WARN");
    _cleanup_partial_pair(captured_device_id_);
    log("Cleanup done. Re-run `" + _PROG + " --pair` to try again from a clean slate.", "INFO");
  }
  if (later) std::rethrow_exception(later);
}

}  // namespace

PairStages pair_stages() { return stages(); }

// Replaces the callback for later calls; a pairing that has already taken its copy keeps the old
// one.
void set_pair_stages(PairStages s) {
  std::lock_guard lock(g_stages_mu);
  g_stages = std::move(s);
}

// Lists the names in the order of the settings table. A value of only white space counts as
// missing.
std::vector<std::string> _missing_pair_settings() {
  std::vector<std::string> missing;
  for (const auto& s : outside::auth::v2_flow::auth_settings())
    if (strip(*s.value).empty()) missing.emplace_back(s.name);
  return missing;
}

// Answers true only when the later stages finished. False covers missing settings, a failed
// handshake and an undone pairing alike. The directory is taken by value because a coroutine may
// outlive a reference to its caller's argument.
asio::awaitable<bool> cmd_pair_v2(std::string profile_dir) {
  // Without the account service's settings the pairing cannot start: each missing one is
  // named with where it goes, before anything is asked of the network.
  if (auto missing = _missing_pair_settings(); !missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      std::string what;
      for (const auto& s : outside::auth::v2_flow::auth_settings())
        if (missing[i] == s.name) what = s.what;
      // Joins the names as a sentence would: "A (x)", "A (x) and B (y)", or "A (x), B (y) and C
      // (z)".
      names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i] + " (" + what + ")";
    }
    // Empties standard output first, so earlier text is not shown after this error when both
    // streams reach the same terminal.
    std::fflush(stdout);
    const std::string text =
        _PROG + ": cannot pair: " + names + (missing.size() == 1 ? " is" : " are") +
        " not set. Put " + (missing.size() == 1 ? "it" : "them") + " in " +
        _SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() +
        " (one NAME=value a line, as scripts/vx-supervisor.env.example shows; or the file "
        "--env-file names) or in the environment, then run " +
        _PROG + " --pair again.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    co_return false;
  }
  Stage1 stage(std::move(profile_dir));
  co_await stage.run();
  co_return stage.completed();
}

// Draws one character per module, with a border of light modules. `inverted` swaps the two
// characters: light modules become filled blocks, which suits light text on a dark terminal.
std::string _pair_qr_text(const std::string& code, bool inverted) {
  // Version 0 lets the library choose the smallest symbol that holds the text. Eight bytes at
  // level L fit version 1, 21 modules wide, so the text has 23 rows of 23 cells after a two-space
  // indent. A null result means encoding failed.
  QRcode* qr = QRcode_encodeString(code.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!qr) throw std::runtime_error("the code could not be encoded");
  // Frees the symbol on every way out, including an exception while the text grows.
  struct Free {
    QRcode* q;
    ~Free() { QRcode_free(q); }
  } free_qr{qr};
  const int w = qr->width;
  const int border = 1;
  const std::string dark = inverted ? " " : "\u2588";
  const std::string light = inverted ? "\u2588" : " ";
  std::string text;
  for (int y = -border; y < w + border; ++y) {
    text += "  ";
    for (int x = -border; x < w + border; ++x) {
      // The range tests must come before the array access, since border positions run from -1 to
      // w. Rows lie one after another, so with w = 21, x = 3 and y = 2 the index is 45. Only the
      // lowest bit holds the colour; the others carry different information.
      bool on = x >= 0 && y >= 0 && x < w && y < w && (qr->data[y * w + x] & 1);
      text += on ? dark : light;
    }
    text += "\n";
  }
  return text;
}

// Undoes as much as it can. Each step catches its own standard exceptions, so a dead network or a
// locked file does not keep the later steps from running.
void _cleanup_partial_pair(const std::string& device_id) {
  // 1. Server-side retire (first: the token comes from the keystore that step 2 wipes).
  try {
    std::optional<std::string> token;
    std::string base;
    // Stays false when the address or token could not be obtained. That failure is already logged,
    // so the request is skipped without a second message.
    bool loaded = false;
    try {
      base = outside::auth::v2_flow::FE_BASE_URL;
      token = cloud::_fresh_user_mode_id_token();
      loaded = true;
    } catch (const std::exception& e) {
      log(std::string("[cleanup] auth import failed: ") + e.what(), "WARN");
    }
    if (loaded) {
      if (!token || token->empty()) {
        log("[cleanup] no idToken \u2014 skipping server-side retire", "WARN");
      } else if (!cloud::detail::token_safe_base_url(base)) {
        // The device's token goes only over HTTPS, or to this machine.
        log("[cleanup] server-side retire failed: FE_BASE_URL is not an HTTPS or loopback "
            "address",
            "WARN");
      } else {
        HttpRequest req;
        req.method = "POST";
        req.url = base + "/api/devices/unpair-self";
        req.headers = {{"Authorization", "Bearer " + *token},
                       {"Content-Type", "application/json"}};
        req.body = dumps_compact(Record{{"deviceId", device_id}});
        req.timeout = std::chrono::seconds(10);
        req.connect_timeout = std::chrono::seconds(10);
        HttpResult res = http_request(req);
        // No response means the request itself failed and res.error says why; a response other
        // than 200 is a refusal, reported by its status.
        if (!res.response) {
          log("[cleanup] server-side retire failed: " + res.error, "WARN");
        } else if (res.response->status == 200) {
          log("[cleanup] device retired server-side \u2713", "INFO");
        } else {
          log("[cleanup] /unpair-self HTTP " + std::to_string(res.response->status) +
                  " \u2014 run --unpair to clean up manually",
              "WARN");
        }
      }
    }
  } catch (const std::exception& e) {
    log(std::string("[cleanup] server-side retire failed: ") + e.what(), "WARN");
  }
  // 2. Keystore wipe.
  try {
    namespace ks = outside::auth::keystore;
    ks::clear_all(ks::install_uuid(), "retire");
    log("[cleanup] OS keystore cleared", "INFO");
  } catch (const std::exception& e) {
    log(std::string("[cleanup] keystore wipe failed: ") + e.what(), "WARN");
  }
  // 3. Configuration removal (the whole file), then the cached ids.
  try {
    if (fs::exists(RESEARCH_CONFIG_PATH)) {
      fs::remove(RESEARCH_CONFIG_PATH);
      log("[cleanup] research_config.json removed", "INFO");
    }
  } catch (const std::exception& e) {
    log(std::string("[cleanup] config wipe failed: ") + e.what(), "WARN");
  }
  // Outside the try block, so the ids held in memory are dropped even if the file could not be
  // removed.
  _device_id.reset();
  _device_paired_uid.reset();
  // 4. Supervisor disarm, whatever stage 5 got to; its outcome is not read.
  try {
    std::string platform = _supervisor_platform();
    // Stays empty on a platform not listed below, and then no command is run.
    std::vector<std::string> argv;
    if (platform == "Windows") {
      argv = {"schtasks", "/Delete", "/TN", std::string(_SUPERVISOR_TASK_NAME), "/F"};
    } else if (platform == "Darwin") {
      // launchctl names a user's agent by login domain, so user id 501 gives "gui/501/" followed
      // by the label.
      argv = {"launchctl", "bootout",
              "gui/" + std::to_string(::getuid()) + "/" + std::string(_SUPERVISOR_PLIST_LABEL)};
    } else if (platform == "Linux") {
      argv = {"systemctl", "--user", "disable", "--now", std::string(_SUPERVISOR_UNIT_NAME)};
    }
    // The ten-second limit is passed so that disarming does not hold up the end of the clean-up.
    if (!argv.empty()) supervisor::run_command(argv, std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
}

}  // namespace zv::cli
