// This device's own document devices/{deviceId}, read for the command banners: through the
// process's Firestore client, or through the REST API with the device user's ID token for
// commands that skip the client start-up. Best-effort: every failure gives the empty record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::firebase {
class FirestoreClient;
}  // namespace zv::firebase

namespace zv::cloud {

// What the reads take from the Firestore connection, the device configuration, the device
// user's token and the account-link settings; `_install_device_meta_services` fills every
// member at the module load (tests replace one after it). An answer of none or "" counts as
// "not available".
struct DeviceMetaServices {
  std::function<std::shared_ptr<firebase::FirestoreClient>()>
      firebase_db;                                             // none while Firestore is down
  std::function<std::optional<std::string>()> load_device_id;  // the device configuration's
  std::function<std::optional<std::string>()> fresh_user_mode_id_token;
  std::function<std::optional<std::string>()> project_id;  // the Firebase project id
};
inline std::vector<std::string> unset_members(const DeviceMetaServices& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, firebase_db);
  ZV_CHECK_MEMBER(u, t, load_device_id);
  ZV_CHECK_MEMBER(u, t, fresh_user_mode_id_token);
  ZV_CHECK_MEMBER(u, t, project_id);
  return u.names;
}
void _set_device_meta_services(DeviceMetaServices services);
DeviceMetaServices _device_meta_services();
// The program's services: the process's client, the device configuration's id, a fresh ID
// token of the device user and the account link's project id.
void _install_device_meta_services();

// The document's data through the Firestore client; {} when nothing can be read.
Record _fetch_device_meta();

// The document's text, boolean, integer and text-list fields through the REST API; {} when
// nothing can be read.
Record _fetch_device_meta_rest();

namespace detail {
// The REST document's "fields", decoded as `_fetch_device_meta_rest` returns them.
Record decode_rest_fields(const Record& document);
}  // namespace detail

}  // namespace zv::cloud
