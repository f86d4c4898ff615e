#include "plugins/vision/records.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace zv::vision {

// --- what loading binds ------------------------------------------------------------------------

namespace {

std::mutex g_loaded_mu;
std::shared_ptr<const Loaded> g_loaded;

plugin::ModelIdFn model_fn(const zv_plugin_host* host, const char* name) {
  auto fn = reinterpret_cast<plugin::ModelIdFn>(host->lookup(name));
  if (fn == nullptr) throw std::runtime_error(std::string("vision: the host has no ") + name);
  return fn;
}

std::string model_id(const zv_plugin_host* host, const char* name) {
  const char* id = model_fn(host, name)();
  if (id == nullptr || *id == '\0')
    throw std::runtime_error(std::string("vision: the host's ") + name + " is empty");
  return id;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A leading "+" that from_chars does not take; false when the sign stands alone or doubles.
bool drop_plus(std::string_view& s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  }
  return true;
}

}  // namespace

double _timeout_setting(const char* text) {
  if (text == nullptr || *text == '\0') return 20.0;
  auto v = parse_real(text);
  if (!v || std::isnan(*v) || *v <= 0) return 20.0;
  return *v;
}

void load(const zv_plugin_host* host) {
  if (host == nullptr || host->lookup == nullptr)
    throw std::runtime_error("vision: no host table");
  auto l = std::make_shared<Loaded>();
  l->MODEL_SONNET = model_id(host, ZV_HOST_VISION_LIGHT_MODEL);
  l->MODEL_OPUS = model_id(host, ZV_HOST_VISION_HEAVY_MODEL);
  l->light_model = model_fn(host, ZV_HOST_VISION_LIGHT_MODEL);
  l->heavy_model = model_fn(host, ZV_HOST_VISION_HEAVY_MODEL);
  l->http_request = reinterpret_cast<plugin::HttpRequestFn>(host->lookup(ZV_HOST_HTTP_REQUEST));
  if (l->http_request == nullptr)
    throw std::runtime_error("vision: the host has no " ZV_HOST_HTTP_REQUEST
                             " (the Anthropic client)");
  l->resolve_api_key =
      reinterpret_cast<plugin::ResolveApiKeyFn>(host->lookup(ZV_HOST_RESOLVE_API_KEY));
  l->DEFAULT_TIMEOUT_S = _timeout_setting(std::getenv("VX_VISION_TIMEOUT_S"));
  l->_COST_PER_MTOK_INPUT = {{l->MODEL_SONNET, 3.0}, {l->MODEL_OPUS, 5.0}};
  l->_COST_PER_MTOK_OUTPUT = {{l->MODEL_SONNET, 15.0}, {l->MODEL_OPUS, 25.0}};
  std::lock_guard lk(g_loaded_mu);
  g_loaded = std::move(l);
}

std::shared_ptr<const Loaded> loaded() {
  std::lock_guard lk(g_loaded_mu);
  if (!g_loaded) throw std::logic_error("vision: the plug-in is not loaded");
  auto now_id = [](plugin::ModelIdFn fn, const std::string& before) {
    const char* id = fn ? fn() : nullptr;
    return id && *id ? std::string(id) : before;
  };
  const double timeout = _timeout_setting(std::getenv("VX_VISION_TIMEOUT_S"));
  const std::string light = now_id(g_loaded->light_model, g_loaded->MODEL_SONNET);
  const std::string heavy = now_id(g_loaded->heavy_model, g_loaded->MODEL_OPUS);
  if (timeout != g_loaded->DEFAULT_TIMEOUT_S || light != g_loaded->MODEL_SONNET || heavy != g_loaded->MODEL_OPUS) {
    auto l = std::make_shared<Loaded>(*g_loaded);
    l->DEFAULT_TIMEOUT_S = timeout;
    l->MODEL_SONNET = light;
    l->MODEL_OPUS = heavy;
    l->_COST_PER_MTOK_INPUT = {{light, 3.0}, {heavy, 5.0}};
    l->_COST_PER_MTOK_OUTPUT = {{light, 15.0}, {heavy, 25.0}};
    g_loaded = std::move(l);
  }
  return g_loaded;
}

// --- records -----------------------------------------------------------------------------------

Record ActionResult::to_record() const {
  auto opt = [](const auto& v) { return v ? Record(*v) : Record(nullptr); };
  Record r = Record::object();
  r["action"] = action;
  r["reason"] = reason;
  r["confidence"] = confidence;
  r["next_expected_state"] = next_expected_state;
  r["x_ratio"] = opt(x_ratio);
  r["y_ratio"] = opt(y_ratio);
  r["text"] = opt(text);
  r["key"] = opt(key);
  r["scroll_dy_ratio"] = opt(scroll_dy_ratio);
  r["duration_ms"] = opt(duration_ms);
  r["low_confidence"] = low_confidence;
  r["model_used"] = model_used;
  r["latency_ms"] = latency_ms;
  r["input_tokens"] = input_tokens;
  r["output_tokens"] = output_tokens;
  return r;
}

// --- the model's instructions ------------------------------------------------------------------

const Record& _PROPOSE_ACTION_TOOL() {
  static const Record tool = [] {
    Record verbs = Record::array();
    for (auto v : ActionVerb) verbs.push_back(std::string(v));
    auto ratio = [] {
      return Record{{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}};
    };
    Record props = Record::object();
    props["action"] = Record{
        {"type", "string"},
        {"enum", verbs},
        {"description",
         "click: click at (x_ratio, y_ratio). type: type `text` into the currently focused "
         "field. scroll: scroll by `scroll_dy_ratio` viewport heights. key: press `key` \u2014 a "
         "single key (Tab, Enter, Escape) OR a modifier chord in Playwright form (e.g. "
         "'Control+a' to select-all, 'Control+c' to copy, 'Control+v' to paste). To copy a "
         "document's text: focus it, key 'Control+a', then key 'Control+c' as two consecutive "
         "steps. wait: wait `duration_ms` milliseconds. escalate_to_cua: page is unreadable / "
         "captcha / unknown \u2014 let the CUA fallback take over. declare_success: workflow goal "
         "is met (read it from the screen). declare_failure: workflow definitely failed; no "
         "further action would help."}};
    props["x_ratio"] = ratio();
    props["y_ratio"] = ratio();
    props["text"] = Record{{"type", "string"}};
    props["key"] = Record{{"type", "string"}};
    props["scroll_dy_ratio"] = Record{{"type", "number"}};
    props["duration_ms"] = Record{{"type", "integer"}, {"minimum", 0}};
    props["reason"] = Record{
        {"type", "string"},
        {"description",
         "WHY this action \u2014 a short sentence. Used for logs and becomes the next call's "
         "last_action breadcrumb."}};
    props["confidence"] = ratio();
    props["next_expected_state"] = Record{
        {"type", "string"},
        {"description",
         "What the screen should look like AFTER your action. V2 post-action gates use this to "
         "verify the action landed."}};
    Record schema = Record::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Record::array({"action", "reason", "confidence", "next_expected_state"});
    Record t = Record::object();
    t["name"] = "propose_action";
    t["description"] =
        "Propose the next browser action to advance the workflow described in the user "
        "message. Choose ONE action. Coordinates are 0\u20131 ratios of the viewport "
        "width/height. Confidence is your honest assessment from 0 (guessing) to 1 (certain).";
    t["input_schema"] = std::move(schema);
    return t;
  }();
  return tool;
}

const std::string _SYSTEM_PROMPT =
    "You guide browser automation as the smart tier-2 layer. Playwright (tier-1) already tried "
    "and failed at the current step; CUA (tier-3) is the fallback if you can't make sense of the "
    "screen. \n"
    "\n"
    "RULES:\n"
    "1. Coordinates are 0\u20131 ratios of the viewport, NOT pixels \u2014 the center is (0.5, 0.5) "
    "and the far-right edge is x\u22481.0. NEVER return a pixel value like 1238; if you're "
    "thinking in pixels, divide by the viewport size first.\n"
    "2. If you can CLEARLY see the target, click its CENTER and report high confidence. If you "
    "CANNOT locate it, return action='escalate_to_cua' \u2014 do NOT emit a low-confidence guess "
    "at the screen edge. A clean escalation beats a wrong click (and below 0.6 confidence the "
    "caller escalates anyway).\n"
    "3. If you see a captcha (reCAPTCHA, hCaptcha, Cloudflare), return action='escalate_to_cua' "
    "immediately. Never attempt to solve.\n"
    "4. If the workflow goal is already visible on screen (e.g. the share URL is rendered), "
    "return action='declare_success' with the URL or key info in `reason`.\n"
    "5. One action per response. Sequencing across multiple screens is the caller's job.\n"
    "6. Always populate next_expected_state \u2014 it's how V2 verifies your action worked.\n"
    "\n"
    "Use the propose_action tool for your response. Do not write prose.";

// --- wiring mode -------------------------------------------------------------------------------

std::string is_vision_enabled() {
  const char* raw = std::getenv("VX_VISION_TIER");
  std::string v(trimmed(raw ? raw : ""));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "act") return "tier2";
  if (v == "off" || v == "shadow" || v == "tier2" || v == "tier3") return v;
  return "off";
}

// --- value normalisers -------------------------------------------------------------------------

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = trimmed(text);
  if (!drop_plus(s) || s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A magnitude beyond the doubles reads as an infinity, a tiny one as zero.
    bool neg = s.front() == '-';
    auto e = s.find_first_of("eE");
    bool big = e == std::string_view::npos || s.substr(e + 1).front() != '-';
    if (big) return neg ? -HUGE_VAL : HUGE_VAL;
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::string> _opt_str(const Record& v) {
  if (v.is_null()) return std::nullopt;
  std::string s = plain_text(v);
  if (v.is_string() && s.empty()) return std::nullopt;
  return s;
}

std::optional<double> _opt_float(const Record& v) {
  switch (v.type()) {
    case Record::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Record::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Record::value_t::number_float: return v.get<double>();
    case Record::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Record::value_t::string: return parse_real(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> _opt_int(const Record& v) {
  switch (v.type()) {
    case Record::value_t::number_integer: return v.get<std::int64_t>();
    case Record::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Record::value_t::number_float: {
      double d = v.get<double>();
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      if (std::isnan(d)) return std::nullopt;
      d = std::trunc(d);
      if (d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Record::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Record::value_t::string: {
      std::string_view s = trimmed(v.get_ref<const std::string&>());
      if (!drop_plus(s) || s.empty()) return std::nullopt;
      std::int64_t out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

std::optional<double> _norm_ratio(const Record& v, std::optional<double> dim) {
  auto f = _opt_float(v);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  double x = *f;
  if (x > 1.5 && dim && *dim > 0) x = x / *dim;
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

std::string _b64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = data.size() - i) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// --- texts -------------------------------------------------------------------------------------

std::string plain_text(const Record& v) {
  switch (v.type()) {
    case Record::value_t::string: return v.get<std::string>();
    case Record::value_t::null: return "None";
    case Record::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Record::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Record::value_t::number_float: return core::float_text(v.get<double>());
    default: return core::dumps(v);
  }
}

std::string first_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace zv::vision
