// The frame tree of one page: its frames in document order, the sessions they live in (the
// page's own and one per out-of-process frame), their navigations and lifecycle events, and
// the swaps when a frame moves to or from a process of its own.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cdp/connection.hpp"
#include "cdp/frame.hpp"
#include "cdp/listeners.hpp"

namespace zv::cdp {

class Page;

// What a page adds to every session of its frames: its own event listeners, and the set-up
// (routing, file chooser interception, exposed functions) before the frame's scripts run.
class SessionSetup {
 public:
  virtual ~SessionSetup() = default;
  virtual void listen(const std::shared_ptr<Session>& s) = 0;
  virtual asio::awaitable<void> prepare(std::shared_ptr<Session> s) = 0;
};

class FrameManager : public std::enable_shared_from_this<FrameManager> {
 public:
  FrameManager(std::weak_ptr<Page> page, std::shared_ptr<Session> top,
               std::weak_ptr<SessionSetup> setup);

  // Reads the page's frame tree and turns on its frame events and out-of-process frames.
  asio::awaitable<void> initialize();

  FramePtr main_frame() const { return main_frame_; }
  FramePtr frame(const std::string& id) const;
  // The main frame first, then the tree in document order.
  std::vector<FramePtr> frames() const;
  std::vector<FramePtr> child_frames(const std::string& id) const;
  // The page's session and those of its out-of-process frames.
  std::vector<std::shared_ptr<Session>> sessions() const { return sessions_; }

  // Called after every navigation or lifecycle event of any frame.
  ListenerId on_lifecycle(std::function<void()> fn) { return lifecycle_.add(std::move(fn)); }
  void remove_listener(ListenerId id) { lifecycle_.remove(id); }

  // The page closed: every frame is detached.
  void detach_all();

  // Where the frames of session `s` sit in the page's viewport (0,0 for the page's own).
  asio::awaitable<std::pair<double, double>> session_offset(std::shared_ptr<Session> s);

 private:
  void listen(const std::shared_ptr<Session>& s);
  FramePtr ensure_frame(const std::string& id, const std::string& parent_id,
                        const std::shared_ptr<Session>& s);
  void apply_tree(const Record& tree, const std::shared_ptr<Session>& s);
  void detach_frame(const std::string& id);
  asio::awaitable<void> attach_frame_session(std::shared_ptr<Session> s,
                                             std::shared_ptr<Session> parent);

  std::weak_ptr<Page> page_;
  std::shared_ptr<Session> top_;
  std::weak_ptr<SessionSetup> setup_;
  FramePtr main_frame_;
  std::map<std::string, FramePtr> frames_;
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<Session>> sessions_;
  Listeners<> lifecycle_;
};

}  // namespace zv::cdp
