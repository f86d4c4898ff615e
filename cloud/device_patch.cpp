#include "cloud/device_patch.hpp"

#include <chrono>

#include "cloud/device_doc.hpp"
#include "firebase/firestore_rest.hpp"
#include "cloud/user_token.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "outside/auth.hpp"

namespace zv::cloud {

bool _pair_patch_device(const std::string& device_id, const Record& set_fields,
                        const std::vector<std::string>& delete_fields) {
  // An empty mask would be refused anyway; do not spend a token refresh on it.
  if ((!set_fields.is_object() || set_fields.empty()) && delete_fields.empty()) {
    core::log("[pair-patch] nothing to set or delete", "WARN");
    return false;
  }
  auto token = _fresh_user_mode_id_token();
  if (!token || token->empty()) {
    core::log("[pair-patch] no id_token — keystore not yet bootstrapped", "WARN");
    return false;
  }
  const std::string project = outside::auth::v2_flow::PROJECT_ID;
  if (project.empty()) {
    core::log("[pair-patch] import failed: the Firebase project id (PROJECT_ID) is not set",
              "WARN");
    return false;
  }
  firebase::FirestoreRest rest({.project_id = project, .timeout = std::chrono::seconds(10)});
  Record fields = set_fields.is_object() ? set_fields : Record::object();
  auto res = device_doc::patch_device_rest(rest, device_id, fields, delete_fields, *token);
  if (res.ok()) return true;
  const firebase::RestError& err = res.error();
  // No answer, or the request could not be made at all: the HTTP client's request error.
  if (err.failure != firebase::RestFailure::Response) {
    core::log("[pair-patch] network error: " + err.message, "WARN");
    return false;
  }
  // A 200 whose body we could not read is still a write the service accepted.
  if (err.http_status == 200) return true;
  core::log("[pair-patch] HTTP " + std::to_string(err.http_status) + ": " +
                core::cut_chars(err.body, 200),
            "WARN");
  return false;
}

}  // namespace zv::cloud
