#include "firebase/secure_token.hpp"

#include <charconv>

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

}  // namespace

RestResult<IdTokenGrant> refresh_id_token(std::string_view refresh_token,
                                          const SecureTokenOptions& options) {
  const std::string base = rest_base(options.base_url, &secure_token_base);
  core::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/token?key=" + core::url_encode(options.api_key);
  req.timeout = options.timeout;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=refresh_token&refresh_token=" + core::url_encode(refresh_token);
  std::vector<std::string> secrets{std::string(refresh_token), options.api_key};
  auto res = core::http_request(req);
  if (!res.ok()) return detail::error_from(res, secrets);

  auto body = core::parse_record(res.response->body);
  auto text = [&](const char* key) { return body ? core::text_at(*body, key) : std::string(); };
  IdTokenGrant grant;
  grant.id_token = text("id_token");
  grant.refresh_token = text("refresh_token");
  grant.user_id = text("user_id");
  grant.project_id = text("project_id");
  if (body && body->is_object()) {
    auto it = body->find("expires_in");
    if (it != body->end() && it->is_number_integer()) {
      grant.expires_in = it->get<std::int64_t>();
    } else if (it != body->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      std::from_chars(s.data(), s.data() + s.size(), grant.expires_in);
    }
  }
  if (grant.id_token.empty())
    return incomplete_grant(res, secrets, "the token service answered without an id_token");
  return grant;
}

RestResult<IdTokenGrant> sign_in_with_custom_token(std::string_view custom_token,
                                                   const SecureTokenOptions& options) {
  const std::string base = rest_base(options.base_url, &identity_toolkit_base);
  core::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/accounts:signInWithCustomToken?key=" + core::url_encode(options.api_key);
  req.timeout = options.timeout;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::dumps_compact(Record{{"token", custom_token}, {"returnSecureToken", true}});
  std::vector<std::string> secrets{std::string(custom_token), options.api_key};
  auto res = core::http_request(req);
  if (!res.ok()) return detail::error_from(res, secrets);

  auto body = core::parse_record(res.response->body);
  auto text = [&](const char* key) { return body ? core::text_at(*body, key) : std::string(); };
  IdTokenGrant grant;
  grant.id_token = text("idToken");
  grant.refresh_token = text("refreshToken");
  std::string expires = text("expiresIn");
  std::from_chars(expires.data(), expires.data() + expires.size(), grant.expires_in);
  if (grant.id_token.empty() || grant.refresh_token.empty())
    return incomplete_grant(res, secrets,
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
