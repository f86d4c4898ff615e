/*
 * Pairs this device with a user of the web app and ends with stored Firebase credentials.
 * `do_pair_v2` registers a hash with the server, hands the pair code to the caller, polls until a
 * claim arrives and redeems the claim's custom token. `do_redeem_reset` joins the same path at the
 * polling stage, with a device id the caller already has. HTTP and keystore work runs through
 * `core::run_blocking`, so the coroutines never block on it themselves. The keystore is written
 * only after the sign-in succeeded.
 */
#include "cloud/pair_flow.hpp"

#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "cloud/connection.hpp"
#include "cloud/fe_trigger.hpp"
#include "firebase/secure_token.hpp"
#include "core/http.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"

namespace zv::cloud::auth::v2_flow {

namespace {

namespace settings = outside::auth::v2_flow;
namespace ks = outside::auth::keystore;
using credentials::RefreshTokenCredentials;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultPollInterval = std::chrono::milliseconds(2000);
constexpr auto kMinPollInterval = std::chrono::milliseconds(50);
constexpr auto kMaxPollInterval = std::chrono::milliseconds(10000);
constexpr auto kRequestTimeout = std::chrono::seconds(15);
// The waiting callback runs at least this often, whatever the poll cadence.
constexpr auto kWaitingTick = std::chrono::milliseconds(1000);

// High nibble first, so 0x3f gives "3f". The bytes must be unsigned: a negative value would index
// before the digits.
std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Returns 0 for a member that is missing, boolean, not a number, not positive or 1e12 and above;
// callers read 0 as "not given". Fractions are cut: 2.9 gives 2, 0.5 gives 0. The upper bound
// keeps the cast defined and leaves room for turning seconds into milliseconds.
long long int_member(const Record& body, const char* key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end() || it->is_boolean() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > 0 && v < 1e12 ? static_cast<long long>(v) : 0;
}

// Blocks until the answer or the timeout, so coroutines call it through `core::run_blocking`. The
// status is not looked at here: the `read_*_answer` functions judge it.
core::HttpResult post_json(const std::string& url, const Record& body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = core::dumps_compact(body);
  req.timeout = kRequestTimeout;
  return core::http_request(req);
}

struct Pairing {
  std::string device_id;
  std::string pair_code;
  std::chrono::milliseconds expires_in{0};  // 0: the server named no expiry
  std::chrono::milliseconds poll_interval = kDefaultPollInterval;
};

// Unlike a poll, the first request is not repeated: whatever is not a complete 200 answer throws.
// The hash is redacted from the messages because an error or a body may echo it.
Pairing read_initiate_answer(const core::HttpResult& res, const std::string& hash) {
  if (!res.response) {
    throw InitiatePairError("no answer from the web app's server (" +
                            core::redact(res.error, {hash}) + ")");
  }
  const auto& r = *res.response;
  if (r.status != 200) {
    // Redact before cutting: a cut through the middle of the hash would leave a piece the
    // redaction no longer matches.
    throw InitiatePairError("the web app's server answered HTTP " + std::to_string(r.status) +
                            ": " + core::cut_chars(core::redact(r.body, {hash}), 200));
  }
  auto body = core::parse_record(r.body);
  if (!body || !body->is_object()) throw InitiatePairError("the web app's answer is not JSON");
  Pairing p;
  p.device_id = core::text_at(*body, "deviceId");
  p.pair_code = core::text_at(*body, "pairCode");
  if (p.device_id.empty() || p.pair_code.empty())
    throw InitiatePairError("the web app's answer holds no deviceId and pairCode");
  p.expires_in = std::chrono::seconds(int_member(*body, "expiresInSec"));
  // A value of 10 becomes 50 ms and 60000 becomes 10000 ms; without a usable value the default of
  // 2000 ms stays.
  if (long long ms = int_member(*body, "pollIntervalMs"); ms > 0)
    p.poll_interval = std::clamp(std::chrono::milliseconds(ms), kMinPollInterval, kMaxPollInterval);
  return p;
}

struct Claim {
  std::string uid;
  std::string custom_token;
};

// One poll's outcome: a claim, or none while the device should poll on. Throws when polling
// cannot succeed any more.
std::optional<Claim> read_poll_answer(const core::HttpResult& res) {
  // No answer counts as a passing failure, and so do statuses such as 500 and bodies that do not
  // parse: the caller polls on, and its deadline bounds the retries.
  if (!res.response) return std::nullopt;
  const long status = res.response->status;
  if (status == 404 || status == 410) throw PollTimeout("the pair code expired");
  if (status == 401 || status == 403) {
    throw std::runtime_error("the web app's server refused the claim poll (HTTP " +
                             std::to_string(status) + ")");
  }
  if (status != 200) return std::nullopt;
  auto body = core::parse_record(res.response->body);
  if (!body || !body->is_object()) return std::nullopt;
  const std::string state = core::text_at(*body, "status");
  if (state == "expired") throw PollTimeout("the pair code expired");
  // Any other state, a missing one included, means nobody has claimed the code yet.
  if (state != "claimed") return std::nullopt;
  Claim c{core::text_at(*body, "uid"), core::text_at(*body, "customToken")};
  if (c.custom_token.empty())
    throw std::runtime_error("the web app's server reported the claim without a custom token");
  return c;
}

}  // namespace

std::string generate_poll_secret() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // `getrandom` may return fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on from `got` until all 32 are filled. The secret is then 64 hex characters.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes from the OS: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return hex(bytes.data(), bytes.size());
}

// Hashes the text as given: for a secret from `generate_poll_secret` that is its 64 hex
// characters, not the 32 bytes behind them.
std::string compute_poll_secret_hash(std::string_view poll_secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(poll_secret.data()), poll_secret.size(), digest);
  return hex(digest, sizeof digest);
}

namespace {

// The web app's base address, when pairing may talk to it.
std::string pairing_base() {
  // The paths appended later start with a slash, so a trailing one is removed here.
  const std::string base = core::rstrip(settings::FE_BASE_URL, "/");
  if (base.empty()) throw InitiatePairError("the web app's address (FE_BASE_URL) is not set");
  // The hash is the device's proof until the claim: only over TLS, or to this machine.
  if (!cloud::detail::token_safe_base_url(base))
    throw InitiatePairError("refusing to pair over plain HTTP with " + core::redact_url(base));
  return base;
}

// Polls the claim status every `interval` until the claim, for at most `wait` (then
// PollTimeout); Ctrl+C ends the wait.
asio::awaitable<Claim> await_claim(std::string base, std::string device_id, std::string hash,
                                   std::chrono::milliseconds interval, std::chrono::milliseconds wait,
                                   std::function<void(double elapsed_s)> on_waiting) {
  const auto started = Clock::now();
  const auto deadline = started + wait;
  const std::string poll_url = base + "/api/devices/claim-status";
  const Record poll_body{{"deviceId", device_id}, {"pollSecretHash", hash}};
  std::optional<Claim> claim;
  // The first poll comes one interval after the start. A wait of 1500 ms with an interval of 2000
  // ms therefore times out without a poll.
  auto next_poll = started + interval;
  while (!claim) {
    const auto now = Clock::now();
    if (now >= deadline) {
      throw PollTimeout(
          "nobody claimed the pair code within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    }
    // With an interval of 2000 ms the loop wakes after about 1 s for the callback alone and after
    // 2 s for the callback and a poll.
    const auto until = std::min({next_poll, deadline, now + kWaitingTick});
    // Ctrl+C ends the wait at once (the pairing has stored nothing yet).
    co_await core::sleep_for(until - now, &core::interrupt_event());
    core::throw_if_interrupted();
    if (on_waiting) on_waiting(std::chrono::duration<double>(Clock::now() - started).count());
    // A wake-up for the tick goes back to sleep; one at the deadline goes back to the check above,
    // which throws.
    if (Clock::now() < next_poll || Clock::now() >= deadline) continue;
    auto poll = [poll_url, poll_body] { return post_json(poll_url, poll_body); };
    core::HttpResult polled = co_await core::run_blocking(std::move(poll));
    core::throw_if_interrupted();
    claim = read_poll_answer(polled);
    // Counted from the answer, so polls never overlap: after an answer that took 3 s, a 2 s
    // interval puts 5 s between two poll starts.
    next_poll = Clock::now() + interval;
  }
  co_return *claim;
}

// Signs in with the claim's custom token and stores the refresh token in the keystore.
asio::awaitable<PairResult> redeem(Claim claim, std::string device_id) {
  const std::string api_key = settings::WEB_API_KEY;
  const std::string custom_token = claim.custom_token;
  auto exchange = [custom_token, api_key] {
    return firebase::sign_in_with_custom_token(custom_token, {.api_key = api_key});
  };
  firebase::RestResult<firebase::IdTokenGrant> grant = co_await core::run_blocking(std::move(exchange));
  // Must come before the store: a failed sign-in leaves the keystore as it was.
  if (!grant.ok())
    throw std::runtime_error("the sign-in with the custom token failed: " +
                             grant.error().describe());

  const std::string refresh_token = grant->refresh_token;
  auto store = [refresh_token] {
    std::string install = ks::install_uuid();
    ks::store_refresh_token(install, refresh_token);
    return install;
  };
  const std::string install = co_await core::run_blocking(std::move(store));

  PairResult result;
  result.device_id = device_id;
  // The ID token names the user the identity service signed in; the server's word is second.
  Record claims = _decode_jwt_claims(grant->id_token);
  result.uid = core::text_at(claims, "user_id");
  if (result.uid.empty()) result.uid = claim.uid;
  // The credentials get the install id the refresh token was stored under, not the refresh token
  // itself.
  result.credentials = std::make_shared<RefreshTokenCredentials>(install, api_key, grant->id_token);
  co_return result;
}

}  // namespace

asio::awaitable<PairResult> do_pair_v2(PairArgs args) {
  // Checked first, so an address that is not allowed throws before the hash is sent anywhere.
  const std::string base = pairing_base();
  const std::string hash = args.poll_secret_hash;

  const std::string initiate_url = base + "/api/devices/initiate-pair";
  const Record initiate_body{{"pollSecretHash", hash},
                             {"machineName", args.machine_name},
                             {"hostname", args.hostname},
                             {"os", args.os_string}};
  auto initiate = [initiate_url, initiate_body] { return post_json(initiate_url, initiate_body); };
  core::HttpResult initiated = co_await core::run_blocking(std::move(initiate));
  core::throw_if_interrupted();
  const Pairing pairing = read_initiate_answer(initiated, hash);
  // Has to run before the wait, since nobody can claim a code that was not shown.
  if (args.on_code) args.on_code(pairing.device_id, pairing.pair_code);

  auto wait = args.max_wait;
  // The shorter limit wins: a `max_wait` of 10 minutes and an expiry of 300 s give 300 s.
  if (pairing.expires_in.count() > 0) wait = std::min(wait, pairing.expires_in);
  auto claimed = await_claim(base, pairing.device_id, hash, pairing.poll_interval, wait, args.on_waiting);
  Claim claim = co_await std::move(claimed);
  auto redeemed = redeem(std::move(claim), pairing.device_id);
  co_return co_await std::move(redeemed);
}

asio::awaitable<PairResult> do_redeem_reset(std::string device_id, std::string poll_secret_hash,
                                            double poll_timeout_seconds) {
  const std::string base = pairing_base();
  // 1.5 becomes 1500 ms. Zero or a negative value ends in `PollTimeout` before any poll.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(poll_timeout_seconds * 1000));
  auto claimed = await_claim(base, device_id, poll_secret_hash, kDefaultPollInterval, wait, nullptr);
  Claim claim = co_await std::move(claimed);
  auto redeemed = redeem(std::move(claim), device_id);
  co_return co_await std::move(redeemed);
}

}  // namespace zv::cloud::auth::v2_flow
