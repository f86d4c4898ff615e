#include "firebase/secure_token.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"

namespace zv::firebase {

namespace {

// The error for a success answer that lacks the tokens it must carry; its body is dropped,
// since a success answer holds tokens.
RestError incomplete_grant(const core::HttpResult& res, const std::vector<std::string>& secrets,
                           const char* message) {
  RestError err = detail::error_from(res, secrets);
  err.body.clear();
  err.status = "INTERNAL";
  err.message = message;
  return err;
}

// One POST to a token service; `secrets` are what its errors must never show.
struct TokenCall {
  core::HttpResult res;
  std::optional<Record> body;  // the answer's record, when it parses
  std::vector<std::string> secrets;
  // A text field of the answer, "" when it is missing or the answer is no record.
  std::string text(const char* key) const { return body ? core::text_at(*body, key) : std::string(); }
};

TokenCall post_to_token_service(std::string url, const char* content_type, std::string body,
                                std::vector<std::string> secrets, const SecureTokenOptions& options) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.timeout = options.timeout;
  req.headers = {{"Content-Type", content_type}};
  req.body = std::move(body);
  TokenCall call;
  call.res = core::http_request(req);
  call.secrets = std::move(secrets);
  if (call.res.ok()) call.body = core::parse_record(call.res.response->body);
  return call;
}

// Whole seconds written as decimal text; 0 when the text is no number.
std::int64_t seconds_of(std::string_view text) {
  std::int64_t out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

RestResult<IdTokenGrant> refresh_id_token(std::string_view refresh_token,
                                          const SecureTokenOptions& options) {
  const std::string base = rest_base(options.base_url, &secure_token_base);
  auto call = post_to_token_service(
      base + "/v1/token?key=" + core::url_encode(options.api_key),
      "application/x-www-form-urlencoded",
      "grant_type=refresh_token&refresh_token=" + core::url_encode(refresh_token),
      {std::string(refresh_token), options.api_key}, options);
  if (!call.res.ok()) return detail::error_from(call.res, call.secrets);

  IdTokenGrant grant;
  grant.id_token = call.text("id_token");
  grant.refresh_token = call.text("refresh_token");
  grant.user_id = call.text("user_id");
  grant.project_id = call.text("project_id");
  if (call.body && call.body->is_object()) {
    auto it = call.body->find("expires_in");
    if (it != call.body->end() && it->is_number_integer()) {
      grant.expires_in = it->get<std::int64_t>();
    } else if (it != call.body->end() && it->is_string()) {
      grant.expires_in = seconds_of(it->get_ref<const std::string&>());
    }
  }
  if (grant.id_token.empty())
    return incomplete_grant(call.res, call.secrets, "the token service answered without an id_token");
  return grant;
}

RestResult<IdTokenGrant> sign_in_with_custom_token(std::string_view custom_token,
                                                   const SecureTokenOptions& options) {
  const std::string base = rest_base(options.base_url, &identity_toolkit_base);
  auto call = post_to_token_service(
      base + "/v1/accounts:signInWithCustomToken?key=" + core::url_encode(options.api_key),
      "application/json",
      core::dumps_compact(Record{{"token", custom_token}, {"returnSecureToken", true}}),
      {std::string(custom_token), options.api_key}, options);
  if (!call.res.ok()) return detail::error_from(call.res, call.secrets);

  IdTokenGrant grant;
  grant.id_token = call.text("idToken");
  grant.refresh_token = call.text("refreshToken");
  grant.expires_in = seconds_of(call.text("expiresIn"));
  if (grant.id_token.empty() || grant.refresh_token.empty())
    return incomplete_grant(call.res, call.secrets,
                            "the identity service answered without an idToken and a refreshToken");
  return grant;
}

bool refresh_token_rejected(const RestError& error) {
  if (error.failure != RestFailure::Response) return false;
  // The service's code is the message's first word ("INVALID_REFRESH_TOKEN : detail").
  std::string code = error.message.substr(0, error.message.find_first_of(" :"));
  return code == "INVALID_REFRESH_TOKEN" || code == "TOKEN_EXPIRED" || code == "USER_DISABLED" ||
         code == "USER_NOT_FOUND" || code == "MISSING_REFRESH_TOKEN";
}

}  // namespace zv::firebase
