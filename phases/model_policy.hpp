// The phase-2 model policy as the set-up stages ask it: one replaceable table over the
// outside `models` calls, so that tests can vary the policy without a module of their own.
// Each entry defaults to the `models` function of the same name and is asked afresh at every
// use; none is guarded here (an error reaches the calling step's own handler).
//
// Beside it, two loop-only maps that the Gemini and Claude set-ups write and agent start
// reads: the model version each set-up picked and the thinking state it left.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/unset_members.hpp"
#include "outside/models.hpp"

namespace zv::phases {

struct ModelPolicy {
  std::function<bool(std::string_view text, const std::vector<std::string>& words)> has_term;
  std::function<std::string(std::string_view platform)> p2_family;
  std::function<std::optional<Record>(std::string_view platform)> p2_labels;
  std::function<std::optional<std::vector<std::string>>(std::string_view platform)> reject_terms;
  std::function<std::optional<double>(std::string_view text, std::string_view family)>
      parse_family_version;
  std::function<std::string()> p2_claude_validate_directive;
  std::function<bool(std::string_view platform)> model_probe_due;
  std::function<bool(std::string_view platform, bool saw_menu)> record_probe;
  std::function<std::filesystem::path()> overlay_path;
  // The computer-use model of every set-up mission (`models::CUA_MODEL` when empty).
  std::function<std::string()> cua_model;
};

inline std::vector<std::string> unset_members(const ModelPolicy& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, has_term);
  ZV_CHECK_MEMBER(u, t, p2_family);
  ZV_CHECK_MEMBER(u, t, p2_labels);
  ZV_CHECK_MEMBER(u, t, reject_terms);
  ZV_CHECK_MEMBER(u, t, parse_family_version);
  ZV_CHECK_MEMBER(u, t, p2_claude_validate_directive);
  ZV_CHECK_MEMBER(u, t, model_probe_due);
  ZV_CHECK_MEMBER(u, t, record_probe);
  ZV_CHECK_MEMBER(u, t, overlay_path);
  ZV_CHECK_MEMBER(u, t, cua_model);
  return u.names;
}

// The table of the `models` module itself.
ModelPolicy default_model_policy();

// The policy in force (the default unless a test replaced it). Loop thread only.
const ModelPolicy& p2_policy();

// Replaces the table; entries left empty keep their default. `reset_p2_policy` restores it.
void set_p2_policy(ModelPolicy policy);
void reset_p2_policy();

// Platform key -> the model version the set-up picked. An absent key: no pick recorded in this
// run; a key holding no value: a row was picked that names no version.
extern std::map<std::string, std::optional<double>> _P2_PICKED_VERSION;
// Platform key -> the thinking state the set-up left (a record of its own per platform).
extern std::map<std::string, Record> _P2_THINKING_STATE;

}  // namespace zv::phases
