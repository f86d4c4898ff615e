#include "cdp/frame_manager.hpp"

#include "cdp/target_policy.hpp"

namespace zv::cdp {

FrameManager::FrameManager(std::weak_ptr<Page> page, std::shared_ptr<Session> top,
                           std::weak_ptr<SessionSetup> setup)
    : page_(std::move(page)), top_(std::move(top)), setup_(std::move(setup)) {}

FramePtr FrameManager::frame(const std::string& id) const {
  auto it = frames_.find(id);
  return it == frames_.end() ? nullptr : it->second;
}

std::vector<FramePtr> FrameManager::frames() const {
  std::vector<FramePtr> out;
  if (!main_frame_) return out;
  std::function<void(const FramePtr&)> walk = [&](const FramePtr& f) {
    out.push_back(f);
    for (auto& c : child_frames(f->id())) walk(c);
  };
  walk(main_frame_);
  return out;
}

std::vector<FramePtr> FrameManager::child_frames(const std::string& id) const {
  std::vector<FramePtr> out;
  for (auto& cid : order_) {
    auto c = frame(cid);
    if (c && c->parent_id() == id && !c->is_detached()) out.push_back(c);
  }
  return out;
}

FramePtr FrameManager::ensure_frame(const std::string& id, const std::string& parent_id,
                                    const std::shared_ptr<Session>& s) {
  if (auto f = frame(id)) return f;
  auto f = std::make_shared<Frame>(page_, id, parent_id, s);
  frames_[id] = f;
  order_.push_back(id);
  return f;
}

void FrameManager::apply_tree(const Record& tree, const std::shared_ptr<Session>& s) {
  const auto& f = tree["frame"];
  ensure_frame(f.value("id", std::string()), f.value("parentId", std::string()), s)->navigated(f);
  if (tree.contains("childFrames"))
    for (const auto& c : tree["childFrames"]) apply_tree(c, s);
}

void FrameManager::detach_frame(const std::string& id) {
  auto f = frame(id);
  if (!f) return;
  for (auto& c : child_frames(id)) detach_frame(c->id());
  f->detach();
  frames_.erase(id);
  std::erase(order_, id);
}

void FrameManager::detach_all() {
  for (auto& [id, f] : frames_) f->detach();
  lifecycle_.emit();
}

void FrameManager::listen(const std::shared_ptr<Session>& s) {
  std::weak_ptr<FrameManager> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  s->on("Page.frameAttached", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (self && sess)
      self->ensure_frame(p.value("frameId", std::string()), p.value("parentFrameId", std::string()),
                         sess);
  });
  s->on("Page.frameNavigated", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto sess = ws.lock();
    if (!self || !sess) return;
    const auto& f = p["frame"];
    auto id = f.value("id", std::string());
    // A new document: the frames of the old one are gone (a frame in its own process is not
    // always reported detached when its parent's document goes).
    for (auto& c : self->child_frames(id)) self->detach_frame(c->id());
    self->ensure_frame(id, f.value("parentId", std::string()), sess)->navigated(f);
    self->lifecycle_.emit();
  });
  s->on("Page.navigatedWithinDocument", [weak](const Record& p) {
    auto self = weak.lock();
    if (!self) return;
    if (auto fr = self->frame(p.value("frameId", std::string())))
      fr->navigated_within_document(p.value("url", std::string()));
  });
  s->on("Page.frameDetached", [weak](const Record& p) {
    auto self = weak.lock();
    if (!self) return;
    if (p.value("reason", std::string()) == "swap") return;  // moving to or from its own process
    self->detach_frame(p.value("frameId", std::string()));
  });
  s->on("Page.lifecycleEvent", [weak](const Record& p) {
    auto self = weak.lock();
    if (!self) return;
    if (auto fr = self->frame(p.value("frameId", std::string())))
      fr->lifecycle(p.value("loaderId", std::string()), p.value("name", std::string()));
    self->lifecycle_.emit();
  });
  s->on("Target.attachedToTarget", [weak, ws](const Record& p) {
    auto self = weak.lock();
    auto parent = ws.lock();
    if (!self || !parent) return;
    auto conn = parent->connection();
    if (!conn) return;
    auto child = conn->session(p.value("sessionId", std::string()));
    if (!child) return;
    if (attach_action(*child, false) != AttachAction::Frame) {
      release_target(child, parent);
      return;
    }
    asio::co_spawn(
        conn->executor(),
        [self, child, parent]() -> asio::awaitable<void> {
          co_await self->attach_frame_session(child, parent);
        },
        asio::detached);
  });
}

asio::awaitable<void> FrameManager::initialize() {
  sessions_.push_back(top_);
  listen(top_);
  co_await top_->send("Page.enable");
  auto tree = co_await top_->send("Page.getFrameTree");
  apply_tree(tree["frameTree"], top_);
  main_frame_ = frame(tree["frameTree"]["frame"].value("id", std::string()));
  // Lifecycle events of the document already loaded are not sent again: count it as loaded.
  for (auto& [id, f] : frames_) {
    f->lifecycle(f->loader_id(), "DOMContentLoaded");
    f->lifecycle(f->loader_id(), "load");
  }
  Record lifecycle_on = {{"enabled", true}};
  co_await top_->send("Page.setLifecycleEventsEnabled", lifecycle_on);
  auto auto_attach = auto_attach_params();
  co_await top_->send("Target.setAutoAttach", auto_attach);
}

asio::awaitable<void> FrameManager::attach_frame_session(std::shared_ptr<Session> s,
                                                         std::shared_ptr<Session> parent) {
  auto fid = s->target_id();
  sessions_.push_back(s);
  listen(s);
  if (auto setup = setup_.lock()) setup->listen(s);
  std::weak_ptr<FrameManager> weak = weak_from_this();
  std::weak_ptr<Session> wparent = parent;
  s->on_detached([weak, wparent, raw = s.get()] {
    auto self = weak.lock();
    if (!self) return;
    std::erase_if(self->sessions_, [raw](auto& x) { return x.get() == raw; });
    // Frames that lived in that process fall back to the parent's session until they are
    // re-attached or detached.
    for (auto& [id, f] : self->frames_)
      if (f->session().get() == raw)
        if (auto p = wparent.lock()) f->set_session(p);
  });
  ensure_frame(fid, s->target_info().value("parentFrameId", std::string()), s)->set_session(s);
  try {
    co_await s->send("Page.enable");
    auto tree = co_await s->send("Page.getFrameTree");
    apply_tree(tree["frameTree"], s);
    Record lifecycle_on = {{"enabled", true}};
    co_await s->send("Page.setLifecycleEventsEnabled", lifecycle_on);
    auto auto_attach = auto_attach_params();
    co_await s->send("Target.setAutoAttach", auto_attach);
    if (auto setup = setup_.lock()) co_await setup->prepare(s);
    co_await s->send("Runtime.runIfWaitingForDebugger");
  } catch (const Error&) {
    // The frame went away while it was being set up.
  }
}

asio::awaitable<std::pair<double, double>> FrameManager::session_offset(
    std::shared_ptr<Session> s) {
  if (!s || s == top_) co_return std::make_pair(0.0, 0.0);
  auto fr = frame(s->target_id());
  if (!fr) co_return std::make_pair(0.0, 0.0);
  auto parent = frame(fr->parent_id());
  if (!parent) co_return std::make_pair(0.0, 0.0);
  auto ps = parent->session();
  Record owner_of = {{"frameId", fr->id()}};
  auto owner = co_await ps->send("DOM.getFrameOwner", owner_of);
  Record owner_node = {{"backendNodeId", owner["backendNodeId"]}};
  auto box = co_await ps->send("DOM.getBoxModel", owner_node);
  auto& content = box["model"]["content"];
  auto [ox, oy] = co_await session_offset(ps);
  co_return std::make_pair(content[0].get<double>() + ox, content[1].get<double>() + oy);
}

}  // namespace zv::cdp
