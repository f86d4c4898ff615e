#include "plugins/mendrel/intents.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/probe.hpp"
#include "plugins/mendrel/switches.hpp"
#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace {

bool one_of(const Record& v, const std::vector<std::string>& table) {
  if (!v.is_string()) return false;
  for (const auto& t : table)
    if (v.get_ref<const std::string&>() == t) return true;
  return false;
}

// ('a', 'b', 'c')
std::string rendering(const std::vector<std::string>& table) {
  std::string out = "(";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) out += ", ";
    out += "'" + table[i] + "'";
  }
  return out + ")";
}

Record contract(const char* platform, const char* id, const char* type, const char* region,
                const char* predicate, Record hints) {
  Record c = Record::object();
  c["platform"] = platform;
  c["intent_id"] = id;
  c["type"] = type;
  c["irreversible"] = false;
  c["region"] = region;
  c["outcome_predicate"] = predicate;
  c["signal_hints"] = std::move(hints);
  c["tier_sequence"] = KNOWN_TIERS();
  return c;
}

Record make_intents() {
  Record t = Record::object();
  auto put = [&](Record c) {
    std::string key = c["platform"].get<std::string>() + "." + c["intent_id"].get<std::string>();
    t[key] = std::move(c);
  };
  put(contract("chatgpt", "enable_deep_research", "toggle", "form", "cgpt_state:active",
               {{"accessible_name", "deep research"}, {"role", {"button", "menuitem", "menuitemradio"}}}));
  put(contract("gemini", "enable_deep_research", "toggle", "composer",
               "gemini_dr_state:placeholderResearch||pressed",
               {{"accessible_name", "deep research"},
                {"role", Record::array({"button"})},
                {"placeholder", "what do you want to research"}}));
  put(contract("claude", "enable_deep_research", "toggle", "composer", "claude_research_tool:on",
               {{"accessible_name", "research"}, {"role", Record::array({"button"})}}));
  put(contract("chatgpt", "select_model", "select", "composer", "chatgpt_trigger:tier_selected",
               {{"accessible_name", "model"}, {"role", Record::array({"button"})}, {"value_contains", "pro"}}));
  put(contract("gemini", "select_model", "select", "composer", "gemini_flash_selected:trigger",
               {{"accessible_name", "model"}, {"role", Record::array({"button"})}, {"value_contains", "flash"}}));
  put(contract("claude", "select_model", "select", "composer", "claude_trigger:family_selected",
               {{"accessible_name", "model"}, {"role", Record::array({"button"})}, {"value_matches", "opus"}}));
  put(contract("notebooklm", "open_share_dialog", "select", "document", "nlm_share_dialog:open",
               {{"accessible_name", "share"}, {"role", Record::array({"button"})}}));
  put(contract("notebooklm", "set_public_access", "select", "dialog", "nlm_access:anyone_with_link",
               {{"accessible_name", "notebook access"},
                {"role", {"button", "combobox", "listbox", "menuitem", "option"}},
                {"value_contains", "anyone with the link"}}));
  put(contract("notebooklm", "copy_share_link", "select", "dialog", "nlm_clipboard:notebook_url",
               {{"accessible_name", "copy link"}, {"role", Record::array({"button"})}}));
  return t;
}

[[noreturn]] void reject(const std::string& key, const std::string& text) {
  throw std::invalid_argument(key + text);
}

bool non_empty_text(const Record& obj, const char* k) {
  auto it = obj.find(k);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const Record* member(const Record& obj, const char* k) {
  auto it = obj.find(k);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& PLATFORMS() {
  static const std::vector<std::string> v{"chatgpt", "gemini", "claude", "notebooklm"};
  return v;
}
const std::vector<std::string>& INTENT_TYPES() {
  static const std::vector<std::string> v{"toggle", "select"};
  return v;
}
const std::vector<std::string>& KNOWN_TIERS() {
  static const std::vector<std::string> v{"registry", "builtin", "heal", "vision", "cua"};
  return v;
}

const Record& _INTENTS() {
  static const Record table = make_intents();
  return table;
}

const Record& _validate_intents(const Record& manifest) {
  if (!manifest.is_object() || manifest.empty())
    throw std::invalid_argument("intents manifest must be a non-empty object");
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    const std::string& key = it.key();
    const Record& e = it.value();
    if (!e.is_object()) reject(key, ": intent must be an object");
    const Record* platform = member(e, "platform");
    if (!platform || !one_of(*platform, PLATFORMS()))
      reject(key, ": platform must be one of " + rendering(PLATFORMS()));
    if (!non_empty_text(e, "intent_id")) reject(key, ": intent_id (str) required");
    if (key != platform->get<std::string>() + "." + e["intent_id"].get<std::string>())
      reject(key, ": key must equal '<platform>.<intent_id>'");
    const Record* type = member(e, "type");
    if (!type || !one_of(*type, INTENT_TYPES()))
      reject(key, ": type must be one of " + rendering(INTENT_TYPES()));
    if (!non_empty_text(e, "outcome_predicate")) reject(key, ": outcome_predicate (non-empty str) required");
    const Record* hints = member(e, "signal_hints");
    if (!hints || !hints->is_object()) reject(key, ": signal_hints (object) required");
    const Record* tiers = member(e, "tier_sequence");
    bool tiers_ok = tiers && tiers->is_array() && !tiers->empty();
    if (tiers_ok)
      for (const auto& t : *tiers)
        if (!one_of(t, KNOWN_TIERS())) tiers_ok = false;
    if (!tiers_ok)
      reject(key, ": tier_sequence must be a non-empty list drawn from " + rendering(KNOWN_TIERS()));
    const Record* irreversible = member(e, "irreversible");
    if (!irreversible || !irreversible->is_boolean()) reject(key, ": irreversible (bool) required");
    const Record* region = member(e, "region");
    bool region_ok = region && (region->is_object() ||
                                (region->is_string() && REGIONS().contains(region->get<std::string>())));
    if (!region_ok) reject(key, ": region must be a REGIONS key or a spec dict");
  }
  return manifest;
}

Record load_intents() {
  try {
    std::filesystem::path path = _intents_path();
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return _INTENTS();
    if (std::filesystem::is_directory(st)) throw std::runtime_error("Is a directory: '" + path.string() + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) return _INTENTS();
      throw std::runtime_error(std::string(std::strerror(e)) + ": '" + path.string() + "'");
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    if (!valid_utf8(text)) throw std::runtime_error("the manifest is not valid UTF-8 text");
    Record parsed;
    try {
      parsed = Record::parse(text);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("not valid JSON: ") + e.what());
    }
    _validate_intents(parsed);
    return parsed;
  } catch (const std::exception& e) {
    try {
      log(Level::Warning, std::string("mendrel intents manifest invalid (") + e.what() +
                              ") \u2014 using embedded baseline");
    } catch (...) {
    }
  } catch (...) {
  }
  return _INTENTS();
}

}  // namespace zv::mendrel
