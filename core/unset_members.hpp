// The members of a hook table that are still empty, by name. Every hook table keeps the list
// of its members beside its definition as an `unset_members` function built from this; the
// wiring test loads the module as the launcher does and asks each table for it, so a member
// the load leaves empty is caught there instead of taking a fallback in the program.
//
//   inline std::vector<std::string> unset_members(const CloudHooks& t) {
//     core::UnsetMembers u;
//     ZV_CHECK_MEMBER(u, t, get_document);
//     return u.names;
//   }
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace zv::core {

struct UnsetMembers {
  std::vector<std::string> names;

  // `member` is a function (or a pointer to one): recorded when it is empty.
  template <class F>
  void check(const char* name, const F& member) {
    if (!member) names.emplace_back(name);
  }
  // `table` maps keys to functions: every expected key must map to a non-empty one.
  template <class Map>
  void check_keys(const char* name, const Map& table, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      auto it = table.find(key);
      if (it == table.end() || !it->second) names.push_back(std::string(name) + "[" + key + "]");
    }
  }
};

}  // namespace zv::core

#define ZV_CHECK_MEMBER(u, t, member) (u).check(#member, (t).member)
#define ZV_CHECK_KEYS(u, t, member, ...) (u).check_keys(#member, (t).member, {__VA_ARGS__})
