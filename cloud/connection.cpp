/*
 * Brings up the process's shared Firestore client and explains in the log why it could not.
 * init_firebase checks the keystore, then the account settings, then does the live refresh, and
 * leaves a DownReason at each exit, so callers can tell a state worth retrying from one that needs
 * pairing. Once the client is published, the claims of its ID token are compared with the
 * configured device id. That comparison only logs: it never changes the result of init_firebase.
 */
#include "cloud/connection.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "cloud/auth_credentials.hpp"
#include "firebase/status.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

using core::log;
namespace keystore = outside::auth::keystore;

std::atomic<std::shared_ptr<firebase::FirestoreClient>> _firebase_db;
std::atomic<DownReason> _firebase_down_reason{DownReason::None};

std::string_view down_reason_name(DownReason reason) {
  switch (reason) {
    case DownReason::Transient: return "transient";
    case DownReason::Revoked: return "revoked";
    case DownReason::Removed: return "removed";
    case DownReason::None: break;
  }
  return "";
}

namespace {
std::string demangle(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd buffer, or null on failure, when the mangled name is used
  // instead. The name is copied into a string before the buffer is freed, and free accepts null.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}
}  // namespace

namespace detail {

std::string literal(const std::optional<Record>& value) {
  if (!value || value->is_null()) return "None";
  if (value->is_string()) return "'" + value->get<std::string>() + "'";
  return core::dumps(*value);
}

std::optional<Record> claim(const Record& claims, const char* key) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  return *it;
}

std::string error_type_name(const std::exception& e) {
  // A Firestore error is named by its status, which tells more in a log than its class would; any
  // other exception gets its demangled dynamic type.
  if (const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e)) return std::string(fe->status());
  return demangle(typeid(e));
}

}  // namespace detail

namespace {

// Absent, null and "" count as empty. A value of another type, such as 0 or false, counts as
// present and so reaches the mismatch test.
bool empty_claim(const std::optional<Record>& v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  return false;
}

std::optional<Record> as_value(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Record(*s);
}

// A configured id and a claim that are both non-empty and differ.
bool mismatch(const std::optional<Record>& claim, const std::optional<std::string>& configured) {
  // With either side empty there is nothing to compare, so this is no mismatch; the caller reports
  // a missing claim separately. No conversion is done: a numeric claim 42 differs from the
  // configured "42".
  if (empty_claim(claim) || !configured || configured->empty()) return false;
  return !(claim->is_string() && claim->get<std::string>() == *configured);
}

// Must run after the client is published, because _grpc_token_claims reads it from _firebase_db
// and not from the argument.
void verify_token_claims(const std::shared_ptr<firebase::FirestoreClient>& db) {
  // 1. Credentials probe; its own errors are ignored.
  try {
    auto creds = db->_credentials();
    // Checks the concrete type because the forced refresh below is written for these credentials.
    // A failure in this probe must not stop the claim check that follows.
    if (!std::dynamic_pointer_cast<auth::credentials::RefreshTokenCredentials>(creds)) {
      std::string type = creds ? demangle(typeid(*creds)) : "None";
      log("[init] ⚠ _firebase_db._credentials is " + type +
              ", not RefreshTokenCredentials — the #720 gRPC 403 self-heal is NEUTERED (can't force-refresh); a "
              "cloud/firestore upgrade likely moved the attr.",
          "WARN");
    }
  } catch (...) {
  }
  try {
    // 2. What the token and the configuration say.
    Record claims = _grpc_token_claims();
    std::optional<std::string> configured = core::_config_device_id_uncached();
    std::optional<Record> claim = detail::claim(claims, "deviceId");
    // 3. A token without the claim gets one forced refresh.
    if (empty_claim(claim)) {
      if (auto creds = db->_credentials()) {
        // If this refresh throws, the outer handler logs it at DEBUG and no verdict is given; the
        // client stays published.
        creds->refresh();
        claim = detail::claim(_decode_jwt_claims(creds->token()), "deviceId");
      }
      log("[init] gRPC token lacked deviceId claim at bootstrap; re-refreshed → deviceId=" +
              detail::literal(claim),
          "WARN");
    }
    // 4. The verdict.
    if (mismatch(claim, configured)) {
      log("[init] ⚠ gRPC token deviceId claim (" + detail::literal(claim) +
              ") != config deviceId (" + detail::literal(as_value(configured)) +
              ") — user-tree writes will 403 until re-pair reconciles them",
          "WARN");
    } else if (!empty_claim(claim)) {
      log("[init] gRPC token deviceId claim ✓ (" + detail::literal(claim) + ")", "INFO");
    } else {
      log("[init] ⚠ gRPC token carries NO deviceId claim even after re-refresh — user-tree writes will 403; "
          "re-pair required",
          "WARN");
    }
  } catch (const std::exception& e) {
    log(std::string("[init] token-claim verification skipped (non-fatal): ") + e.what(), "DEBUG");
  }
}

}  // namespace

bool init_firebase() {
  // An existing client is reused without a new refresh or claim check, which makes repeated calls
  // cheap.
  if (_firebase_db.load()) {
    _firebase_down_reason = DownReason::None;
    return true;
  }
  // The account-link module is linked into the core, so there is no load step that can fail.
  std::string install = keystore::install_uuid();
  if (!keystore::try_recover(install)) {
    log("Firestore init: keystore empty — run `" + core::_PROG +
            " --pair` to establish a refresh token.",
        "ERROR");
    // Retrying cannot produce a token that was never stored, hence Revoked and not Transient.
    _firebase_down_reason = DownReason::Revoked;
    return false;
  }
  // Without the account settings no client can be made, whatever the network does: say which
  // is missing and where the backend reads it, rather than blame the network.
  std::string unset;
  const auto& settings = outside::auth::v2_flow::auth_settings();
  for (const auto* s : {&settings[0], &settings[1]}) {
    // Settings made only of whitespace count as unset. The names are joined with " and " when both
    // are missing.
    if (core::strip(*s->value).empty()) unset += (unset.empty() ? "" : " and ") + std::string(s->name);
  }
  if (!unset.empty()) {
    // The verb follows from the joined text: a single name holds no space and gets "is", while "A
    // and B" holds one and gets "are".
    log("Firestore init: " + unset + (unset.find(' ') == std::string::npos ? " is" : " are") +
            " not set \u2014 the supervised backend reads " + core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH.string() +
            "; will retry",
        "ERROR");
    // The refresh token was found above and is not at fault, so the reason stays one that a later
    // attempt can clear.
    _firebase_down_reason = DownReason::Transient;
    return false;
  }
  std::shared_ptr<firebase::FirestoreClient> db;
  try {
    db = auth::v2_flow::init_firestore_user_scoped(install);
  } catch (const std::exception& e) {
    // A rejected token does not arrive here, since the factory turns RevokedError into null; what
    // is caught is every other standard exception.
    log("Firestore init: transient network error (" + detail::error_type_name(e) + ": " + e.what() +
            ") — will retry",
        "WARN");
    _firebase_down_reason = DownReason::Transient;
    return false;
  }
  if (!db) {
    log("Firestore init: refresh token rejected (revoked or expired). If you triggered Reset Pair Code, check your "
        "email for the new code and enter it in Account → Add Device — the recovery watcher will pick it up and "
        "respawn the backend automatically.",
        "ERROR");
    _firebase_down_reason = DownReason::Revoked;
    return false;
  }
  _firebase_db.store(db);
  _firebase_down_reason = DownReason::None;
  log("Firestore client initialized ✓ (install=" + core::cut_chars(install, 8) + "…)", "INFO");
  verify_token_claims(db);
  return true;
}

Record _grpc_token_claims() {
  // One load into a local shared_ptr keeps the client alive for the whole call, even if another
  // thread clears _firebase_db meanwhile.
  auto db = _firebase_db.load();
  if (!db) return Record::object();
  auto creds = db->_credentials();
  if (!creds) return Record::object();
  return _decode_jwt_claims(creds->token());
}

Record _decode_jwt_claims(std::optional<std::string_view> tok) {
  try {
    if (!tok || tok->empty()) return Record::object();
    std::string_view t = *tok;
    size_t first = t.find('.');
    if (first == std::string_view::npos) return Record::object();
    size_t second = t.find('.', first + 1);
    // Exactly two dots are required. For "aa.bbb.c" first is 2 and second is 6, so the substring
    // starts at 3 with length 3 and gives "bbb".
    if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos)
      return Record::object();
    auto decoded = core::base64url_decode(t.substr(first + 1, second - first - 1));
    if (!decoded) return Record::object();
    const std::string& out = *decoded;
    // Bytes that the UTF-8 check would alter mean the payload was not valid text, so it is refused
    // and not parsed in a repaired form.
    if (core::valid_utf8(out) != out) return Record::object();
    auto parsed = core::parse_record(out);
    if (!parsed || !parsed->is_object()) return Record::object();
    return *parsed;
  } catch (...) {
    return Record::object();
  }
}

}  // namespace zv::cloud
