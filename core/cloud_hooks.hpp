// What the API keys and the title and summary writers use of the Firestore layers that are
// set up after core: the process's client and its single-document read, the current run's
// identity and the research-document update. The Firestore connection layer installs them
// at the module load (`cloud::_install_research_doc_hooks`); every member is required. "Not
// available" (Firestore down, no run identity) is what the installed members answer, and
// every caller handles it as the quiet case.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::core {

struct CloudHooks {
  // True while the process's Firestore client is connected (`_firebase_db` present).
  std::function<bool()> firestore_connected;
  // Single-document get of `path` ("users/u/settings/prefs") through the process's client:
  // the document's data (an object), or no value when the document does not exist. Throws on
  // a failed read (unreachable store, denial by the rules).
  std::function<std::optional<Record>(const std::string& path)> get_document;
  // The current run's owner uid and research id (`_fb_uid`, `_fb_research_id`); empty texts
  // while no run identity is set.
  std::function<std::string()> fb_uid;
  std::function<std::string()> fb_research_id;
  // Best-effort partial update of the research document users/<uid>/researches/<research id>;
  // does nothing while Firestore is down or an id is empty, logs its own failures, never
  // throws.
  std::function<void(const std::string& uid, const std::string& research_id, const Record& updates)>
      update_research;
};

inline std::vector<std::string> unset_members(const CloudHooks& t) {
  UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, firestore_connected);
  ZV_CHECK_MEMBER(u, t, get_document);
  ZV_CHECK_MEMBER(u, t, fb_uid);
  ZV_CHECK_MEMBER(u, t, fb_research_id);
  ZV_CHECK_MEMBER(u, t, update_research);
  return u.names;
}

// Replaces the installed hooks (thread-safe).
void set_cloud_hooks(CloudHooks hooks);
// A copy of the installed hooks (thread-safe).
CloudHooks cloud_hooks();

// Convenience readers over the installed hooks; each is the quiet value when its hook is unset.
bool firestore_connected();
std::string hook_fb_uid();
std::string hook_fb_research_id();

}  // namespace zv::core
