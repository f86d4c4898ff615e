/*
 * Stamps a copy of the status with the current time and writes it to the device's Firestore
 * document, turning a missing client, an empty device id or an exception into false.
 */
#include "serve/update_status.hpp"

#include <exception>

#include "cloud/connection.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"

namespace zv::serve {

bool _write_update_status(const std::string& device_id, const Record& status) {
  // Anything but an object becomes an empty one, which can take the stamp.
  Record payload = status.is_object() ? status : Record::object();
  payload["at"] = static_cast<long long>(core::epoch_now_ms());
  auto db = cloud::_firebase_db.load();
  if (!db || device_id.empty()) {
    core::log("[update] status not written: Firestore is not connected", "WARN");
    return false;
  }
  try {
    db->document("devices/" + device_id).update(Record{{"updateStatus", payload}});
    return true;
  } catch (const std::exception& e) {
    core::log(std::string("[update] status write failed: ") + e.what(), "WARN");
    return false;
  }
}

}  // namespace zv::serve
