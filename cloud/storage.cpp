/*
 * Sends a run's audio to Firebase Storage and fetches user source files from it over REST. Both
 * transfers follow one path: resolve the bucket, mint a token, wrap a single request in an
 * `attempt`, let `with_retries` drive it, then turn the final status into a result or log lines.
 * The token is passed by reference through the retries, so the diagnostics afterwards decode the
 * one last used. Local file errors stay out of the retry rule. `upload_audio_to_storage` also
 * keeps a shared in-flight count, which `_wait_for_uploads_to_settle` polls.
 */
#include "cloud/storage.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/user_token.hpp"
#include "core/console.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "firebase/storage_rest.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

namespace fs = std::filesystem;

namespace {

std::mutex g_sleep_mu;
std::function<void(double)> g_sleep;

// Copies the hook out before calling it, since sleeping under the lock would block
// `set_storage_retry_sleep` for the whole delay.
void retry_sleep(double seconds) {
  std::function<void(double)> fn;
  {
    std::lock_guard lock(g_sleep_mu);
    fn = g_sleep;
  }
  if (fn) {
    fn(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A freshly minted token, or none; a keystore error counts as none.
std::optional<std::string> mint_token() {
  try {
    return _fresh_user_mode_id_token();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "None" is the log text for an attempt that got no answer.
std::string status_text(std::optional<long> status) {
  return status ? std::to_string(*status) : std::string("None");
}

std::string delay_text(double d) { return fmt::format("{:.1f}", d); }

// One attempt's result: the status (none without an answer) and what the attempt kept.
template <class T>
struct Outcome {
  std::optional<long> status;
  T result;
};

// The shared retry rule: the first attempt with `token`, then one retry per delay while the
// last outcome is worth it; a re-mint that fails stops the retries. `token` ends as the one
// last used; `retried` tells whether a retry took place.
template <class T>
Outcome<T> with_retries(std::string& token, bool& retried,
                        const std::function<Outcome<T>(const std::string&)>& attempt,
                        const std::function<void(std::optional<long>, double)>& retry_line) {
  Outcome<T> last = attempt(token);
  retried = false;
  // A 403 followed by a 200 costs one sleep of 1.0 s: the second turn of the loop sees the 200 and
  // leaves. If every outcome is worth a retry, the loop ends after the last delay and the last
  // outcome is returned.
  for (double delay : _STORAGE_REST_RETRY_DELAYS) {
    if (!_storage_rest_should_retry(last.status)) break;
    retry_sleep(delay);
    // Minted after the sleep, so the token is as new as possible when it is sent. When minting
    // fails, the caller still gets the last real outcome and can report its status.
    auto fresh = mint_token();
    if (!fresh) break;
    token = std::move(*fresh);
    // Must come before `last` is replaced, because the line names the outcome that caused this
    // retry.
    retry_line(last.status, delay);
    last = attempt(token);
    // Set after a second request has really gone out; a failed mint before the first retry leaves
    // it false, so no "succeeded after retry" line can follow.
    retried = true;
  }
  return last;
}

// A claim as the upload's dump prints it: text as it stands, absent as None, a list bracketed.
std::string dump_value(const std::optional<Record>& v) {
  // An absent claim and a JSON null print alike.
  if (!v || v->is_null()) return "None";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v->size(); ++i) {
      if (i) out += ", ";
      out += detail::literal((*v)[i]);
    }
    return out + "]";
  }
  return core::dumps(*v);
}

// Builds a suffix for the upload's failure line from four claims, leaving the token itself out. A
// token that cannot be decoded gives "", so a decoding error never hides the HTTP failure being
// logged.
std::string claims_dump(const std::string& token) {
  try {
    Record claims = _decode_jwt_claims(token);
    if (!claims.is_object() || claims.empty()) return "";
    return " claims={deviceId=" + dump_value(detail::claim(claims, "deviceId")) +
           ", ownerUid=" + dump_value(detail::claim(claims, "ownerUid")) +
           ", sharedWith=" + dump_value(detail::claim(claims, "sharedWith")) +
           ", sub=" + dump_value(detail::claim(claims, "sub")) + "}";
  } catch (...) {
    return "";
  }
}

// Absent and null both become "", which lets callers fall back to another claim or to "?". Other
// non-text values come back as JSON.
std::string claim_text(const Record& claims, const char* key) {
  auto v = detail::claim(claims, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return core::dumps(*v);
}

// "?" is more than display text: the 403 diagnostic tests for it to recognise an unknown value.
std::string or_question(const std::string& s) { return s.empty() ? std::string("?") : s; }

// Compares the user id in the object path with the owner and sharers in the device document, to
// name the likely cause of a refusal. It only logs and lets no standard exception out, so the
// download's result does not depend on it.
void download_403_diagnostic(const std::string& storage_path, const std::string& token) {
  try {
    Record claims = _decode_jwt_claims(token);
    if (!claims.is_object()) claims = Record::object();
    // `user_id` comes first, `sub` is the fallback, and "?" remains when neither holds text.
    std::string synth = claim_text(claims, "user_id");
    if (synth.empty()) synth = claim_text(claims, "sub");
    synth = or_question(synth);
    const std::string claim_device = or_question(claim_text(claims, "deviceId"));
    const std::string claim_owner = or_question(claim_text(claims, "ownerUid"));
    std::string path_owner = "?";
    if (storage_path.rfind("users/", 0) == 0) {
      // For "users/abc/x.pdf" the search from 6 finds the slash at 9 and yields "abc". With no
      // second slash, `end` is npos and the rest of the path is taken.
      size_t start = 6, end = storage_path.find('/', start);
      path_owner = storage_path.substr(start, end == std::string::npos ? end : end - start);
    }
    std::string device_owner = "?";
    std::vector<std::string> sharers;
    auto db = _firebase_db.load();
    // The document is looked up by the token's own `deviceId` claim, not by the locally stored
    // device id, so the comparison concerns the device that the token speaks for.
    if (db && claim_device != "?") {
      try {
        auto snap = db->document("devices/" + claim_device).get();
        if (snap.exists()) {
          device_owner = or_question(core::text_at(snap.data(), "ownerUid"));
          // A `sharedWith` that is missing or not an array leaves the list empty; entries that are
          // not text are kept as JSON.
          if (auto it = snap.data().find("sharedWith");
              it != snap.data().end() && it->is_array())
            for (const auto& s : *it) sharers.push_back(s.is_string() ? s.get<std::string>()
                                                                      : core::dumps(s));
        }
      } catch (const std::exception& e) {
        device_owner = std::string("(lookup failed: ") + e.what() + ")";
      }
    }
    // Shortens identifiers for the log line alone; the comparisons below use the full values.
    auto cut16 = [](const std::string& s) { return or_question(core::cut_chars(s, 16)); };
    std::string shared = "[";
    for (size_t i = 0; i < sharers.size(); ++i) {
      if (i) shared += ", ";
      shared += "'" + core::cut_chars(sharers[i], 16) + "'";
    }
    shared += "]";
    core::log("[storage REST] 403 diagnostic: synth_uid=" + core::cut_chars(synth, 24) +
                  "… claim_deviceId=" + cut16(claim_device) + "… claim_ownerUid=" +
                  cut16(claim_owner) + "… path_owner=" + cut16(path_owner) +
                  "… device_doc_owner=" + cut16(device_owner) +
                  "… device_doc_sharedWith=" + shared,
              "ERROR");
    // With either side still "?" there is nothing to compare, so the line of identifiers is all
    // that is logged.
    if (path_owner == "?" || device_owner == "?") return;
    // The order of the tests gives the verdict: owner first, then sharer, and what remains is a
    // user the device document does not list.
    if (path_owner == device_owner) {
      core::log(
          "[storage REST] 403 root: path is for THIS device's owner yet still denied AFTER "
          "retries — either claim/token freshness (try Reset Pair Code → re-pair) OR a "
          "DEPLOYED-ruleset lag (live storage.rules differs from repo → blanket 403 regardless "
          "of claims; redeploy via `firebase deploy --only storage`).",
          "ERROR");
    } else if (std::find(sharers.begin(), sharers.end(), path_owner) != sharers.end()) {
      core::log(
          "[storage REST] 403 root: path is for a sharer who IS in sharedWith — device-doc "
          "state OK, suspect synth-token claim staleness (re-pair to refresh)",
          "ERROR");
    } else {
      core::log("[storage REST] 403 root: path owner " + core::cut_chars(path_owner, 24) +
                    "… is NOT in device's owner/sharedWith. Owner must share with this user "
                    "via Manage devices → Add sharer.",
                "ERROR");
    }
  } catch (const std::exception& e) {
    core::log(std::string("[storage REST] 403 diagnostic raised: ") + e.what(), "WARN");
  }
}

// The time-outs are taken when the client is built, so a change through `storage_timeouts()`
// affects later transfers and not one already under way.
firebase::StorageRest storage_client(const std::string& bucket) {
  const auto& t = detail::storage_timeouts();
  return firebase::StorageRest(
      {.bucket = bucket, .upload_timeout = t.upload, .download_timeout = t.download});
}

// A hidden sibling of `dest` that no reader of the folder takes for a document.
fs::path partial_sibling(const fs::path& dest) {
  // Staying in the destination's folder keeps the final rename within one file system. The process
  // id separates two processes fetching the same file: "/run/a.pdf" in process 42 becomes
  // "/run/.a.pdf.42.part".
  return dest.parent_path() /
         ("." + dest.filename().string() + "." + std::to_string(::getpid()) + ".part");
}

}  // namespace

namespace detail {

void set_storage_retry_sleep(std::function<void(double)> sleep) {
  std::lock_guard lock(g_sleep_mu);
  g_sleep = std::move(sleep);
}

StorageTimeouts& storage_timeouts() {
  // One value for the whole process, returned by reference so that callers can change it in place.
  static StorageTimeouts t;
  return t;
}

std::string audio_content_type(const std::string& file_name) {
  const std::string lower = core::to_lower_ascii(file_name);
  auto ends = [&](std::string_view s) {
    // The length test must come first, because the unsigned subtraction would wrap for a name
    // shorter than the extension.
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".m4a") || ends(".mp4")) return "audio/mp4";
  return "audio/*";
}

}  // namespace detail

// Settings that are blank after trimming count as unset. With neither setting and the project id
// "demo", the result is "demo.firebasestorage.app".
std::string _resolve_storage_bucket() {
  if (auto env = core::env_value("FIREBASE_STORAGE_BUCKET")) {
    std::string bucket = core::strip(*env);
    if (!bucket.empty()) return bucket;
  }
  const std::string project = core::strip(outside::auth::v2_flow::PROJECT_ID);
  if (project.empty()) return "";
  std::string suffix = _DEFAULT_STORAGE_BUCKET_SUFFIX;
  // The suffix is appended as it stands, so a replacement has to bring its own leading dot.
  if (auto env = core::env_value("FIREBASE_STORAGE_BUCKET_SUFFIX")) {
    std::string s = core::strip(*env);
    if (!s.empty()) suffix = s;
  }
  return project + suffix;
}

// Other statuses, such as 400 or 404, end the transfer after one attempt, as does 200.
bool _storage_rest_should_retry(std::optional<long> status_code) {
  if (!status_code) return true;
  return *status_code == 403 || *status_code == 429 || *status_code >= 500;
}

// Steps that cannot succeed without a bucket or a token return early, before the file is touched.
// After the retries, a result needs three things in turn: status 200, a JSON object and a download
// token.
std::optional<std::string> _upload_audio_via_storage_rest(const fs::path& local_path,
                                                          const std::string& owner_uid,
                                                          const std::string& research_id) {
  const std::string bucket = _resolve_storage_bucket();
  if (bucket.empty()) {
    core::log("[storage REST] FIREBASE_STORAGE_BUCKET unresolved — skip audio upload", "WARN");
    return std::nullopt;
  }
  auto minted = mint_token();
  if (!minted) {
    core::log("[storage REST] no usable ID token — re-pair required", "WARN");
    return std::nullopt;
  }
  std::string token = std::move(*minted);
  const std::string file_name = local_path.filename().string();
  const std::string object = "audio/" + owner_uid + "/" + research_id + "/" + file_name;
  const std::string content_type = detail::audio_content_type(file_name);
  const firebase::StorageRest st = storage_client(bucket);

  // `body` holds the text of a refusal for the log, `raw` the parsed answer of a success.
  struct Kept {
    std::string body;
    Record raw;
  };
  std::function<Outcome<Kept>(const std::string&)> attempt = [&](const std::string& tok) {
    auto res = st.upload_file(object, local_path, content_type, tok);
    if (res) return Outcome<Kept>{200, {"", res->raw}};
    const firebase::RestError& err = res.error();
    // Repeating the request would not mend a local file error, so it leaves the retry loop as an
    // exception and reaches the caller.
    if (err.failure == firebase::RestFailure::Local) throw std::runtime_error(err.message);
    // An empty status is what tells the retry rule that no answer came. The line is logged here,
    // per attempt, because the error text is not kept in the outcome.
    if (err.no_response()) {
      core::log("[storage REST] audio upload network error: " + err.message, "WARN");
      return Outcome<Kept>{std::nullopt, {}};
    }
    // A 200 whose body is no JSON object comes back as an error carrying the status.
    return Outcome<Kept>{err.http_status, {err.body, nullptr}};
  };
  std::function<void(std::optional<long>, double)> retry_line = [](std::optional<long> s,
                                                                   double d) {
    core::log("[storage REST] transient audio-upload outcome (" + status_text(s) +
              ") — re-minted token, retrying after " + delay_text(d) + "s (silent self-heal)");
  };
  bool retried = false;
  Outcome<Kept> out = with_retries<Kept>(token, retried, attempt, retry_line);
  // Silent on purpose: each attempt without an answer has already logged its network error.
  if (!out.status) return std::nullopt;
  if (retried && *out.status == 200)
    core::log("[storage REST] audio upload succeeded after retry — transient outcome resolved");
  // `claims_dump` gets the token of the last attempt, so the claims shown are those that were
  // refused.
  if (*out.status != 200) {
    core::log("[storage REST] audio upload HTTP " + std::to_string(*out.status) +
                  " path=audio/" + owner_uid + "/" + research_id + "/" + file_name +
                  " body=" + core::cut_chars(out.result.body, 300) + claims_dump(token),
              "WARN");
    if (*out.status == 403)
      core::log(
          "[storage REST] 403 hint (after retries): rule expected token.ownerUid == path-uid OR "
          "path-uid in token.sharedWith. If sharer firing on shared device: confirm sharer is in "
          "the device's sharedWith via FE Account → Manage Sharers. If owner: device may have "
          "lost ownerUid — re-pair via FE Account → Add Device. If ALL identifiers already match "
          "yet it still 403s, suspect a DEPLOYED-ruleset lag (the rules engine 403s blanket when "
          "the live storage.rules differs from the repo) — redeploy via `firebase deploy --only "
          "storage` and confirm.",
          "WARN");
    return std::nullopt;
  }
  // Reached when the service answered 200 with a body that is no JSON object; `raw` is then null.
  if (!out.result.raw.is_object()) {
    core::log("[storage REST] audio upload returned non-JSON response", "WARN");
    return std::nullopt;
  }
  std::string tokens;
  if (auto it = out.result.raw.find("downloadTokens");
      it != out.result.raw.end() && it->is_string())
    tokens = it->get<std::string>();
  // `downloadTokens` may be a comma-separated list and the first entry is used: "t1,t2" gives
  // "t1". Without a comma, `find` returns npos and the whole string is taken.
  const std::string first = core::strip(tokens.substr(0, tokens.find(',')));
  if (first.empty()) {
    core::log("[storage REST] audio upload returned no downloadTokens", "WARN");
    return std::nullopt;
  }
  core::log("Audio uploaded via Storage REST: gs://" + bucket + "/" + object);
  return st.download_url(object, first);
}

std::optional<std::string> upload_audio_to_storage(const fs::path& local_path) {
  // The identity is read once, so the user and research ids in the object path belong to the same
  // run even if the current run changes during the transfer.
  const RunIdentity id = current_run_identity();
  if (!id.set()) return std::nullopt;
  // With an error code, a failed existence check counts as "no file" instead of throwing.
  std::error_code ec;
  if (local_path.empty() || !fs::exists(local_path, ec)) return std::nullopt;
  _begin_storage_upload();
  // The destructor lowers the count on return and on an exception alike. Without it, an unreadable
  // file would leave the count raised and `_wait_for_uploads_to_settle` would wait out its full
  // time.
  struct End {
    ~End() { _end_storage_upload(); }
  } end;
  return _upload_audio_via_storage_rest(local_path, id.uid, id.research_id);
}

bool _download_user_source_via_storage_rest(const std::string& storage_path,
                                            const fs::path& dest_path) {
  const std::string bucket = _resolve_storage_bucket();
  if (bucket.empty()) {
    core::log("[storage REST] FIREBASE_STORAGE_BUCKET unresolved — skip source download", "WARN");
    return false;
  }
  auto minted = mint_token();
  if (!minted) {
    core::log("[storage REST] no usable ID token — re-pair required", "WARN");
    return false;
  }
  std::string token = std::move(*minted);
  const firebase::StorageRest st = storage_client(bucket);
  const fs::path partial = partial_sibling(dest_path);
  // Shared by a failed transfer write and a failed rename. The removal ignores its own error, as
  // the partial file may not exist, and the false result lets callers return the call directly.
  auto write_failed = [&](const std::string& why) {
    std::error_code ec;
    fs::remove(partial, ec);
    core::log("[storage REST] source write failed (" + storage_path + " → " + dest_path.string() +
                  "): " + why,
              "WARN");
    return false;
  };

  struct Kept {
    std::string body;
    // Set apart from `body` because it comes with status 200, where the status alone would read as
    // success.
    std::string local_error;  // a write failure once the service had answered 200
  };
  std::function<Outcome<Kept>(const std::string&)> attempt = [&](const std::string& tok) {
    auto res = st.download_to_file(storage_path, partial, tok);
    if (res) return Outcome<Kept>{200, {}};
    const firebase::RestError& err = res.error();
    // Reported as 200 so that `with_retries` stops: a full disk or a missing folder is not mended
    // by a new token. The message then sends the result to `write_failed`.
    if (err.failure == firebase::RestFailure::Local) return Outcome<Kept>{200, {"", err.message}};
    if (err.no_response()) {
      core::log("[storage REST] source download network error (" + storage_path + "): " +
                    err.message,
                "WARN");
      return Outcome<Kept>{std::nullopt, {}};
    }
    return Outcome<Kept>{err.http_status, {err.body, ""}};
  };
  std::function<void(std::optional<long>, double)> retry_line = [&](std::optional<long> s,
                                                                    double d) {
    core::log("[storage REST] transient source-download outcome (" + status_text(s) + ") for " +
              storage_path + " — re-minted token, retrying after " + delay_text(d) +
              "s (silent self-heal)");
  };
  bool retried = false;
  Outcome<Kept> out = with_retries<Kept>(token, retried, attempt, retry_line);
  if (!out.status) return false;
  // Has to precede the success line below, which would otherwise announce a recovered download
  // whose file was never written.
  if (*out.status == 200 && !out.result.local_error.empty())
    return write_failed(out.result.local_error);
  if (retried && *out.status == 200)
    core::log("[storage REST] source download succeeded after retry (" + storage_path +
              ") — transient outcome resolved");
  if (*out.status != 200) {
    core::log("[storage REST] source download HTTP " + std::to_string(*out.status) + " (" +
                  storage_path + "): " + core::cut_chars(out.result.body, 200),
              "WARN");
    // Runs once on the final outcome and with the token last used, so refusals that a retry cured
    // cost no extra document read.
    if (*out.status == 403) download_403_diagnostic(storage_path, token);
    return false;
  }
  std::error_code ec;
  // On POSIX a rename replaces an existing file in one step, so a reader finds either the old file
  // or the complete new one.
  fs::rename(partial, dest_path, ec);
  if (ec) return write_failed(ec.message());
  return true;
}

// Each call needs one matching `_end_storage_upload`; the pair is used through the guard in
// `upload_audio_to_storage`.
void _begin_storage_upload() {
  std::lock_guard lock(core::_inflight_uploads_lock);
  ++core::_inflight_uploads;
}

void _end_storage_upload() {
  std::lock_guard lock(core::_inflight_uploads_lock);
  // The floor keeps an unmatched end from driving the count negative, which would hide the next
  // upload from the waiter.
  if (core::_inflight_uploads > 0) --core::_inflight_uploads;
}

int _wait_for_uploads_to_settle(double max_wait_s, double poll_s) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the wait's length independent of changes to the system time.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(max_wait_s));
  // With `max_wait_s` at 0 the loop is skipped and the current count is returned at once.
  // Otherwise the last sleep can overrun the deadline by up to about one `poll_s`.
  while (Clock::now() < deadline) {
    {
      // The inner scope releases the lock before the sleep; held through it, the lock would keep
      // finishing uploads from lowering the count.
      std::lock_guard lock(core::_inflight_uploads_lock);
      if (core::_inflight_uploads <= 0) return 0;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_s));
  }
  // Reads the count once more, so an upload that ended during the last sleep is not reported as
  // still in flight.
  std::lock_guard lock(core::_inflight_uploads_lock);
  return core::_inflight_uploads;
}

}  // namespace zv::cloud
