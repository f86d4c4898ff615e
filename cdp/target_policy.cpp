#include "cdp/target_policy.hpp"

namespace zv::cdp {

AttachAction attach_action(const Session& child, bool parent_is_browser) {
  auto type = child.target_type();
  if (parent_is_browser) return type == "page" ? AttachAction::Page : AttachAction::Release;
  return type == "iframe" ? AttachAction::Frame : AttachAction::Release;
}

void release_target(const std::shared_ptr<Session>& child, const std::shared_ptr<Session>& parent) {
  child->post("Runtime.runIfWaitingForDebugger");
  Record params = {{"sessionId", child->id()}};
  parent->post("Target.detachFromTarget", params);
}

Record auto_attach_params() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

}  // namespace zv::cdp
