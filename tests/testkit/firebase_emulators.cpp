/*
 * Drives the Auth emulator's accounts and the Firestore emulator's rules over their HTTP
 * interfaces. Every helper goes through one JSON call that throws on failure, naming the step that
 * failed. A user's id and tokens come from signing up and are handed back by the caller for
 * deleting or restoring.
 */
#include "testkit/firebase_emulators.hpp"

#include <stdexcept>

#include "core/http.hpp"
#include "core/record.hpp"

namespace zv::testkit {

namespace {

Record call(const std::string& what, const std::string& method, const std::string& url,
            const Record& body, bool admin) {
  core::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  // The emulators accept the fixed token `owner` as an administrator's, which the calls on a
  // project's accounts use here.
  if (admin) req.headers.emplace_back("Authorization", "Bearer owner");
  req.body = core::dumps_compact(body);
  auto res = core::http_request(req);
  if (!res.ok())
    throw std::runtime_error(what + " failed: " +
                             (res.response
                                  ? std::to_string(res.response->status) + " " + res.response->body
                                  : res.error));
  // An answer that is not valid JSON becomes an empty object, so callers see missing fields rather
  // than a parse error.
  return core::parse_record(res.response->body).value_or(Record::object());
}

std::string toolkit(const std::string& host) {
  return "http://" + host + "/identitytoolkit.googleapis.com/v1/";
}

}  // namespace

AuthUser sign_up_auth_user(const std::string& host) {
  Record r = call("signing up a user", "POST", toolkit(host) + "accounts:signUp?key=any",
                  {{"returnSecureToken", true}}, false);
  AuthUser user{r.value("localId", ""), r.value("idToken", ""), r.value("refreshToken", "")};
  // Empty defaults stand in for missing fields above, so this check catches an incomplete answer
  // here instead of in a later call.
  if (user.uid.empty() || user.id_token.empty() || user.refresh_token.empty())
    throw std::runtime_error("the Auth emulator's sign-up answer lacks a user or its tokens");
  return user;
}

void disable_auth_user(const std::string& host, const std::string& uid) {
  call("disabling a user", "POST", toolkit(host) + "projects/demo-test/accounts:update",
       {{"localId", uid}, {"disableUser", true}}, true);
}

// Deletes with the user's own id token, not as administrator, so `user` must carry one that the
// emulator still accepts.
void delete_auth_user(const std::string& host, const AuthUser& user) {
  call("deleting a user", "POST", toolkit(host) + "accounts:delete?key=any",
       {{"idToken", user.id_token}}, false);
}

void restore_auth_user(const std::string& host, const AuthUser& user, const std::string& claims_json) {
  Record entry{{"localId", user.uid}};
  // The claims are sent as a string holding JSON, not as a nested object, and are left out when
  // empty.
  if (!claims_json.empty()) entry["customAttributes"] = claims_json;
  Record r = call("restoring a user", "POST", toolkit(host) + "projects/demo-test/accounts:batchCreate",
                  {{"users", Record::array({entry})}}, true);
  // A batch request can succeed as a whole and still list users it could not import, so the status
  // check in `call` is not enough.
  if (r.contains("error") && !r["error"].empty())
    throw std::runtime_error("restoring a user failed: " + r["error"].dump());
}

void set_firestore_rules(const std::string& host, const std::string& project,
                         const std::string& rules) {
  call("loading Firestore rules", "PUT",
       "http://" + host + "/emulator/v1/projects/" + project + ":securityRules",
       {{"rules", {{"files", Record::array({{{"name", "firestore.rules"}, {"content", rules}}})}}}},
       false);
}

}  // namespace zv::testkit
