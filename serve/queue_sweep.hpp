// The sweep that stops the research documents a device leaves behind waiting or running when
// the back end is reset or unpaired: every document of this device in a stuck status becomes
// "stopped", stamped with who stopped it and why, its queue markers removed. Blocking, on the
// caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "firebase/client.hpp"

namespace zv::serve {

// One user's tree `users/{uid}/researches`, the documents whose `deviceId` is `device_id`.
// (swept, failed); (0, 0) without a client, uid or device id. Each write holds only while the
// document is still the version the query read; a document changed meanwhile is read again
// and swept only when it is still stuck. A failing query throws.
std::pair<int, int> _sweep_stuck_research_docs(const std::shared_ptr<firebase::FirestoreClient>& db,
                                               const std::string& paired_uid,
                                               const std::string& device_id,
                                               const std::string& stopped_by,
                                               const std::string& summary);

// The owner's tree, then each user of the device document's `sharedWith` (not empty, not the
// owner, in order); a tree whose sweep fails is logged and passed over. Never throws a store
// error.
std::pair<int, int> _sweep_stuck_research_docs_for_device(
    const std::shared_ptr<firebase::FirestoreClient>& db, const std::string& paired_uid,
    const std::string& device_id, const std::string& stopped_by, const std::string& summary);

namespace detail {
// Called with each stuck document's id between the query and its write (tests change the
// document there); unset in the program.
extern std::function<void(const std::string& doc_id)> sweep_before_write;
}  // namespace detail

}  // namespace zv::serve
