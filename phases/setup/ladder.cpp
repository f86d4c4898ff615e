#include "phases/setup/ladder.hpp"

#include <memory>
#include <utility>

#include "browser/page_script.hpp"
#include "core/console.hpp"

namespace zv::phases {

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& none) {
  if (items.empty()) return none;
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::vector<std::string> tiers_from(const std::vector<Rung>& rungs, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < rungs.size(); ++i) out.push_back(rungs[i].tier);
  return out;
}

std::string name_of(const Rung& r, size_t i) { return r.tier.empty() ? "rung" + std::to_string(i) : r.tier; }

// One reading, "unknown" when `verify` raised.
asio::awaitable<std::string> read_state(std::shared_ptr<const LadderVerify> verify, std::string head) {
  try {
    if (!*verify) throw std::runtime_error("no outcome check");
    co_return co_await (*verify)();
  } catch (...) {
    core::log(head + " outcome check errored (" + browser::ordinary_failure_text() + ") — treating as unknown");
  }
  co_return "unknown";
}

}  // namespace

Record to_record(const LadderResult& r) {
  Record out = Record::object();
  out["intent"] = r.intent;
  out["verified"] = r.verified;
  out["tier"] = r.tier ? Record(*r.tier) : Record();
  out["ran"] = r.ran;
  out["skipped"] = r.skipped;
  out["states"] = r.states;
  return out;
}

asio::awaitable<LadderResult> _run_intent_ladder(std::string intent_key, std::vector<Rung> rungs,
                                                 LadderVerify verify, std::string label) {
  const std::string tag = label.empty() ? "" : "[" + label + "] ";
  const std::string head = tag + "[ladder:" + intent_key + "]";
  auto check = std::make_shared<const LadderVerify>(std::move(verify));
  LadderResult res;
  res.intent = intent_key;

  size_t s = 0;
  while (s < rungs.size() && rungs[s].ran) {
    res.ran.push_back(name_of(rungs[s], s));
    ++s;
  }
  res.states.push_back(co_await read_state(check, head));
  if (res.states.back() == "on") {
    res.verified = true;
    res.tier = res.ran.empty() ? std::string("already") : res.ran.back();
    res.skipped = tiers_from(rungs, s);
    core::log(head + " outcome satisfied at '" + *res.tier + "' — skipping " + joined(res.skipped, "nothing"));
    co_return res;
  }

  for (size_t i = s; i < rungs.size(); ++i) {
    const std::string name = name_of(rungs[i], i);
    if (!rungs[i].ran) {
      if (!rungs[i].run) continue;
      try {
        co_await rungs[i].run();
      } catch (...) {
        core::log(head + " rung '" + name + "' errored (" + browser::ordinary_failure_text() +
                      ") — continuing to the next rung",
                  "WARN");
      }
    }
    res.ran.push_back(name);
    res.states.push_back(co_await read_state(check, head));
    if (res.states.back() == "on") {
      res.verified = true;
      res.tier = name;
      res.skipped = tiers_from(rungs, i + 1);
      core::log(head + " verified at rung '" + name + "' — skipping " + joined(res.skipped, "nothing (last rung)"));
      co_return res;
    }
  }
  core::log(head + " no rung verified the outcome (ran: " + joined(res.ran, "-") +
                ", last read: " + res.states.back() + ")",
            "WARN");
  co_return res;
}

}  // namespace zv::phases
