// This device's own document devices/{deviceId}, read for the command banners: through the
// process's Firestore client, or through the REST API with the device user's ID token for
// commands that skip the client start-up. Best-effort: every failure gives the empty record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace zv::firebase {
class FirestoreClient;
}  // namespace zv::firebase

namespace zv::cloud {

// What the reads take from the Firestore connection, pairing and sign-in layers. Wired by
// their owners during module load; an unset entry counts as "not available".
struct DeviceMetaServices {
  std::function<std::shared_ptr<firebase::FirestoreClient>()>
      firebase_db;                                             // none while Firestore is down
  std::function<std::optional<std::string>()> load_device_id;  // unset: the device configuration's
  std::function<std::optional<std::string>()> fresh_user_mode_id_token;
  std::function<std::optional<std::string>()> project_id;  // the Firebase project id
};
void _set_device_meta_services(DeviceMetaServices services);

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
