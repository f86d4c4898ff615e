#include "plugins/mendrel/match.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace {

// A text member: absent or null gives ""; any other kind than text is the caller's error.
std::string text_of(const Record& obj, const char* key) {
  if (!obj.is_object()) throw std::invalid_argument("snapshot element must be a record");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text, not " + repr(*it));
  return it->get<std::string>();
}

std::string hint_text(const Record& hints, const char* key) {
  auto it = hints.find(key);
  if (it == hints.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text, not " + repr(*it));
  return it->get<std::string>();
}

// An element whose `visible` is present and falsy is left out.
bool counts(const Record& el) {
  if (!el.is_object()) throw std::invalid_argument("snapshot element must be a record");
  auto it = el.find("visible");
  return it == el.end() || core::truthy(*it);
}

double dimension(const Record& bounds, const char* key) {
  auto it = bounds.find(key);
  if (it == bounds.end() || it->is_null() || !it->is_number()) return 0.0;
  return it->get<double>();
}

const Record& elements(const Record& snap) {
  static const Record none = Record::array();
  if (snap.is_null()) return none;
  if (!snap.is_array()) throw std::invalid_argument("snapshot must be a list");
  return snap;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

std::string sha1_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr))
    throw std::runtime_error("SHA-1 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string ui_fingerprint(const Record& snap) {
  std::vector<std::string> anchors;
  for (const auto& el : elements(snap)) {
    if (!counts(el)) continue;
    anchors.push_back(_norm(text_of(el, "role")) + "|" + _norm(text_of(el, "accessible_name")) + "|" +
                      _norm(text_of(el, "text")));
  }
  std::sort(anchors.begin(), anchors.end());
  std::string joined;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (i) joined += '\n';
    joined += anchors[i];
  }
  return sha1_hex(joined).substr(0, 12);
}

std::optional<Record> semantic_match(const Record& snap, const Record& signal_hints) {
  const Record hints = signal_hints.is_object() ? signal_hints : Record::object();
  std::string name = _norm(hint_text(hints, "accessible_name"));
  std::vector<std::string> roles;
  if (auto it = hints.find("role"); it != hints.end() && !it->is_null()) {
    if (it->is_string()) {
      // A single role given as text is a list of that one role.
      if (!it->get_ref<const std::string&>().empty()) roles.push_back(lower_unicode(it->get<std::string>()));
    } else if (it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_string()) throw std::invalid_argument("role hints must be text, not " + repr(r));
        roles.push_back(lower_unicode(r.get<std::string>()));
      }
    } else {
      throw std::invalid_argument("role hint must be a list of roles, not " + repr(*it));
    }
  }
  std::string contains_token = _norm(hint_text(hints, "value_contains"));
  std::string matches_token = _norm(hint_text(hints, "value_matches"));

  using Key = std::tuple<double, long long, double>;
  std::optional<Key> best_key;
  const Record* best = nullptr;
  double best_score = 0.0;
  std::vector<std::string> best_reasons;
  for (const auto& el : elements(snap)) {
    if (!counts(el)) continue;
    std::string el_name = _norm(text_of(el, "accessible_name"));
    std::string el_text = _norm(text_of(el, "text"));
    std::string el_role = _norm(text_of(el, "role"));
    double score = 0.0;
    std::vector<std::string> reasons;
    if (!name.empty()) {
      if (!el_name.empty() && el_name == name) score += 1.0, reasons.push_back("aria==name");
      else if (!el_name.empty() && contains(el_name, name)) score += 0.7, reasons.push_back("aria~name");
      else if (!el_text.empty() && el_text == name) score += 0.6, reasons.push_back("text==name");
      else if (!el_text.empty() && contains(el_text, name)) score += 0.4, reasons.push_back("text~name");
    }
    if (!roles.empty() && std::find(roles.begin(), roles.end(), el_role) != roles.end())
      score += 0.4, reasons.push_back("role");
    if (!contains_token.empty() && (contains(el_name, contains_token) || contains(el_text, contains_token)))
      score += 0.6, reasons.push_back("value_contains");
    else if (!matches_token.empty() && (contains(el_name, matches_token) || contains(el_text, matches_token)))
      score += 0.6, reasons.push_back("value_matches");
    if (score <= 0.0) continue;
    double area = 0.0;
    if (auto b = el.find("bounds"); b != el.end() && b->is_object())
      area = dimension(*b, "w") * dimension(*b, "h");
    Key key{score, -static_cast<long long>(codepoint_count(el_text)), -area};
    if (!best_key || key > *best_key) {
      best_key = key;
      best = &el;
      best_score = score;
      best_reasons = std::move(reasons);
    }
  }
  if (!best) return std::nullopt;
  std::string reason;
  for (std::size_t i = 0; i < best_reasons.size(); ++i) {
    if (i) reason += ",";
    reason += best_reasons[i];
  }
  Record m = Record::object();
  m["element"] = *best;
  m["confidence"] = round_places(std::min(1.0, best_score / _MATCH_SCORE_MAX), 3);
  m["reason"] = reason;
  return m;
}

Record selector_inference(const Record& element) {
  std::string role = _norm(text_of(element, "role"));
  std::string role_part = role.empty() ? "*" : role;
  Record attrs = Record::object();
  if (auto it = element.find("attrs"); it != element.end() && core::truthy(*it)) {
    if (!it->is_object()) throw std::invalid_argument("attrs must be a record, not " + repr(*it));
    attrs = *it;
  }
  std::string name = _norm(text_of(element, "accessible_name"));
  std::string text = _norm(text_of(element, "text"));
  std::string haspopup = _norm(text_of(attrs, "haspopup"));
  std::string placeholder = _norm(text_of(attrs, "placeholder"));
  std::string testid = text_of(attrs, "testid");
  {
    const char* ws = " \t\n\r\f\v";
    auto b = testid.find_first_not_of(ws);
    testid = b == std::string::npos ? "" : testid.substr(b, testid.find_last_not_of(ws) - b + 1);
  }
  Record out = Record::array();
  auto add = [&](const char* by, const std::string& value) {
    out.push_back(Record{{"by", by}, {"value", value}});
  };
  if (!name.empty()) add("role+name", role_part + "|" + name);
  if (!text.empty()) add("role+text", role_part + "|" + text);
  if (!haspopup.empty()) add("role+haspopup", role_part + "|" + haspopup);
  if (!placeholder.empty()) add("role+placeholder", role_part + "|" + placeholder);
  if (!testid.empty()) add("testid", testid);
  if (out.empty()) add("role", role_part);
  return out;
}

Record shadow_heal_decision(const Record& snap, const Record& intent) {
  Record rec = Record::object();
  rec["ui_fingerprint"] = ui_fingerprint(snap);
  rec["match_found"] = false;
  Record hints = Record::object();
  if (intent.is_object())
    if (auto it = intent.find("signal_hints"); it != intent.end() && core::truthy(*it)) hints = *it;
  auto m = semantic_match(snap, hints);
  if (!m) return rec;
  const Record& el = (*m)["element"];
  Record strategies = selector_inference(el);
  rec["match_found"] = true;
  rec["match_confidence"] = (*m)["confidence"];
  rec["match_reason"] = (*m)["reason"];
  auto raw = [&](const char* k) -> Record {
    auto it = el.find(k);
    return it == el.end() ? Record() : *it;
  };
  rec["match_role"] = raw("role");
  Record an = raw("accessible_name");
  rec["match_name"] = core::truthy(an) ? an : raw("text");
  rec["inferred_selector"] = strategies.empty() ? Record() : strategies[0];
  rec["strategy_rank"] = strategies;
  return rec;
}

}  // namespace zv::mendrel
