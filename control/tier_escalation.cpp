#include "control/tier_escalation.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "cloud/events.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace zv::control {

namespace detail {
namespace {
double system_sec() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace
double (*tier_clock_sec)() = system_sec;
}  // namespace detail

namespace {

constexpr size_t kHistoryCap = 50;
constexpr size_t kReasonChars = 200;

Record fresh_attempts() { return Record{{"T0", 0}, {"T1", 0}, {"T2", 0}, {"T3", 0}}; }

std::string text_field(const Record& d, const char* key) {
  if (!d.contains(key)) return {};
  const Record& v = d[key];
  if (!v.is_string())
    throw std::invalid_argument(std::string("tier record: ") + key + " is no text");
  return v.get<std::string>();
}

double number_of(const Record& v) {
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = core::strip(v.get_ref<const std::string&>());
    size_t used = 0;
    double d = 0;
    try {
      d = std::stod(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (!s.empty() && used == s.size()) return d;
  }
  throw std::invalid_argument("tier record: window_start is no number");
}

}  // namespace

TierEscalation::TierEscalation(std::string op_, std::string agent_)
    : op(std::move(op_)),
      agent(std::move(agent_)),
      attempts(fresh_attempts()),
      window_start(detail::tier_clock_sec()) {}

std::int64_t TierEscalation::record(const std::string& tier, std::string_view reason) {
  const double now = detail::tier_clock_sec();
  if (now - window_start > _TIER_WINDOW_SEC) {
    attempts = fresh_attempts();
    window_start = now;
  }
  std::int64_t count = 0;
  if (attempts.contains(tier)) {
    const Record& v = attempts[tier];
    if (!v.is_number() || v.is_boolean()) throw std::invalid_argument("tier count is no number");
    count = static_cast<std::int64_t>(v.get<double>());
    if (v.is_number_integer()) count = v.get<std::int64_t>();
  }
  ++count;
  attempts[tier] = count;
  Record entry = Record::object();
  entry["tier"] = tier;
  entry["ts_ms"] = static_cast<std::int64_t>(now * 1000);
  entry["reason"] = core::cut_chars(reason, kReasonChars);
  entry["attempt"] = count;
  history.push_back(std::move(entry));
  if (history.size() > kHistoryCap) {
    Record kept = Record::array();
    for (size_t i = history.size() - kHistoryCap; i < history.size(); ++i)
      kept.push_back(history[i]);
    history = std::move(kept);
  }
  return count;
}

Record TierEscalation::to_dict() const {
  Record d = Record::object();
  d["op"] = op;
  d["agent"] = agent;
  d["attempts"] = attempts;
  d["window_start"] = window_start;
  d["history"] = history;
  return d;
}

TierEscalation TierEscalation::from_dict(const Record& d) {
  if (!d.is_object()) throw std::invalid_argument("tier record is no map");
  TierEscalation t(text_field(d, "op"), text_field(d, "agent"));
  if (d.contains("attempts")) {
    if (!d["attempts"].is_object()) throw std::invalid_argument("tier record: attempts is no map");
    t.attempts = d["attempts"];
  }
  if (d.contains("window_start")) t.window_start = number_of(d["window_start"]);
  if (d.contains("history")) {
    if (!d["history"].is_array()) throw std::invalid_argument("tier record: history is no list");
    t.history = d["history"];
  }
  return t;
}

std::string _tier_key(std::string_view op, std::string_view agent) {
  return std::string(op) + ":" + core::to_lower_ascii(agent);
}

std::shared_ptr<TierEscalation> find_tier_escalation(const std::string& key) {
  return std::dynamic_pointer_cast<TierEscalation>(core::_tier_escalations.find(key));
}

std::shared_ptr<TierEscalation> get_tier_escalation(std::string_view op, std::string_view agent) {
  const std::string key = _tier_key(op, agent);
  if (auto found = find_tier_escalation(key)) return found;
  auto made = std::make_shared<TierEscalation>(std::string(op), std::string(agent));
  core::_tier_escalations.put(key, made);
  return made;
}

void reset_tier_escalations() { core::_tier_escalations.clear(); }

void emit_tier_transition(const TierTransition& t) {
  std::int64_t attempt = 0;
  try {
    attempt = get_tier_escalation(t.op, t.agent)->record(t.to_tier, t.reason);
  } catch (...) {
    attempt = 0;
  }
  try {
    Record data = Record::object();
    data["op"] = t.op;
    data["from_tier"] = t.from_tier;
    data["to_tier"] = t.to_tier;
    data["reason"] = t.reason;
    data["attempt"] = attempt;
    cloud::emit_event("tier_transition", Record(t.phase), core::to_lower_ascii(t.agent),
                      std::move(data));
  } catch (...) {
  }
}

}  // namespace zv::control
