/*
 * Keeps one process-wide table of replaceable functions that answer model questions, each
 * forwarding to `models` by default. Readers get a reference to that table; setting and resetting
 * assign into the same object, so a held reference sees the new entries. Nothing here locks the
 * table or the two maps.
 */
#include "phases/model_policy.hpp"

#include <utility>

namespace zv::phases {

namespace models = outside::models;

std::map<std::string, std::optional<double>> _P2_PICKED_VERSION;
std::map<std::string, Record> _P2_THINKING_STATE;

ModelPolicy default_model_policy() {
  ModelPolicy p;
  p.has_term = [](std::string_view text, const std::vector<std::string>& words) {
    return models::has_term(text, words);
  };
  p.p2_family = [](std::string_view platform) { return models::p2_family(platform); };
  p.p2_labels = [](std::string_view platform) { return models::p2_labels(platform); };
  p.reject_terms = [](std::string_view platform) { return models::reject_terms(platform); };
  p.parse_family_version = [](std::string_view text, std::string_view family) {
    return models::parse_family_version(text, family);
  };
  p.p2_claude_validate_directive = [] { return models::p2_claude_validate_directive(); };
  p.model_probe_due = [](std::string_view platform) { return models::model_probe_due(platform); };
  p.record_probe = [](std::string_view platform, bool saw_menu) {
    return models::record_probe(platform, saw_menu);
  };
  p.overlay_path = [] { return models::overlay_path(); };
  // Reads the constant at each call, like the forwarding entries.
  p.cua_model = [] { return models::CUA_MODEL; };
  return p;
}

namespace {

ModelPolicy& current() {
  static ModelPolicy p = default_model_policy();
  return p;
}

template <class F>
void keep(F& slot, F& replacement) {
  // An empty std::function tests false, so the default already in the slot stays.
  if (replacement) slot = std::move(replacement);
}

}  // namespace

const ModelPolicy& p2_policy() { return current(); }

void set_p2_policy(ModelPolicy policy) {
  // Starts from the defaults and not from the table in force, so replacements do not add up:
  // setting has_term and then, in a second call, cua_model leaves has_term at its default.
  ModelPolicy p = default_model_policy();
  keep(p.has_term, policy.has_term);
  keep(p.p2_family, policy.p2_family);
  keep(p.p2_labels, policy.p2_labels);
  keep(p.reject_terms, policy.reject_terms);
  keep(p.parse_family_version, policy.parse_family_version);
  keep(p.p2_claude_validate_directive, policy.p2_claude_validate_directive);
  keep(p.model_probe_due, policy.model_probe_due);
  keep(p.record_probe, policy.record_probe);
  keep(p.overlay_path, policy.overlay_path);
  keep(p.cua_model, policy.cua_model);
  current() = std::move(p);
}

void reset_p2_policy() { current() = default_model_policy(); }

}  // namespace zv::phases
