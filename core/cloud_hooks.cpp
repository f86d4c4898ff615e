#include "core/cloud_hooks.hpp"

#include <mutex>

namespace zv::core {

namespace {

// Never destroyed: background writer threads may still read the hooks while the process exits.
std::mutex& hooks_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

CloudHooks& hooks_slot() {
  static auto* hooks = new CloudHooks;
  return *hooks;
}

}  // namespace

void set_cloud_hooks(CloudHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

CloudHooks cloud_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

bool firestore_connected() {
  auto h = cloud_hooks();
  return h.firestore_connected && h.get_document && h.firestore_connected();
}

std::string hook_fb_uid() {
  auto h = cloud_hooks();
  return h.fb_uid ? h.fb_uid() : std::string();
}

std::string hook_fb_research_id() {
  auto h = cloud_hooks();
  return h.fb_research_id ? h.fb_research_id() : std::string();
}

}  // namespace zv::core
