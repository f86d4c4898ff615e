#include "core/cloud_hooks.hpp"

#include <mutex>

namespace zv::core {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}

CloudHooks& hooks_slot() {
  static CloudHooks hooks;
  return hooks;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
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

std::optional<std::string> hook_paired_uid() {
  auto h = cloud_hooks();
  return h.load_paired_uid ? non_empty(h.load_paired_uid()) : std::nullopt;
}

std::optional<std::string> hook_device_id() {
  auto h = cloud_hooks();
  return h.load_device_id ? non_empty(h.load_device_id()) : std::nullopt;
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
