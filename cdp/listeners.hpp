// A list of event handlers with ids, for the page and context events.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zv::cdp {

using ListenerId = std::uint64_t;

ListenerId next_listener_id();

template <class... Args>
class Listeners {
 public:
  ListenerId add(std::function<void(Args...)> fn) {
    auto id = next_listener_id();
    items_.emplace_back(id, std::move(fn));
    return id;
  }
  bool remove(ListenerId id) {
    return std::erase_if(items_, [id](auto& p) { return p.first == id; }) > 0;
  }
  bool empty() const { return items_.empty(); }
  // Handlers may add or remove listeners while being called.
  void emit(Args... args) {
    auto copy = items_;
    for (auto& [id, fn] : copy) {
      bool live = false;
      for (auto& p : items_)
        if (p.first == id) live = true;
      if (live) fn(args...);
    }
  }

 private:
  std::vector<std::pair<ListenerId, std::function<void(Args...)>>> items_;
};

}  // namespace zv::cdp
