// The device's own writes to `devices/{deviceId}` without a Firestore client: pairing, the
// relink loop and the supervised-flag writer confirm the pairing or mirror the supervisor's
// state with one REST patch as the device user, so the web app sees it at once.
#pragma once

#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::cloud {

// Sets `set_fields` (booleans, integers or text, in order) and removes `delete_fields` on the
// device document with one PATCH carrying a freshly minted ID token of the device user. True
// exactly when the service answered HTTP 200; every expected failure (no token, no project id,
// no answer, any other status, a document that no longer exists) is one WARN line and false.
// Nothing is retried here. Errors of the keystore itself reach the caller.
//
// Blocking: one token refresh, then at most 10 s for the request. A coroutine awaits it through
// `core::run_blocking` instead of holding the loop.
bool _pair_patch_device(const std::string& device_id, const Record& set_fields,
                        const std::vector<std::string>& delete_fields = {});

}  // namespace zv::cloud
