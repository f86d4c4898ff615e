#include "plugins/mendrel/probe.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace {

const char* const kDefaultCandidates = "button, [role=\"button\"]";

Record make_regions() {
  Record r = Record::object();
  r["composer"] = {{"scopeSel", "div[contenteditable=\"true\"], .ProseMirror, [role=\"textbox\"], rich-textarea"},
                   {"scopeClimb", 5},
                   {"candSel", "button, [role=\"button\"]"}};
  r["menu"] = {{"scopeSel", ""},
               {"scopeClimb", 0},
               {"candSel", "[role=\"menuitem\"], [role=\"menuitemradio\"], [role=\"option\"], button, a, li"}};
  r["form"] = {{"scopeSel", "form"}, {"scopeClimb", 0}, {"candSel", "button, [role=\"button\"], span, div"}};
  r["document"] = {{"scopeSel", ""},
                   {"scopeClimb", 0},
                   {"candSel",
                    "button, [role=\"button\"], a, [role=\"menuitem\"], [role=\"menuitemradio\"], "
                    "[role=\"option\"]"}};
  r["dialog"] = {{"scopeSel", "[role=\"dialog\"], [role=\"alertdialog\"], mat-dialog-container"},
                 {"scopeClimb", 0},
                 {"candSel",
                  "button, [role=\"button\"], [role=\"combobox\"], [role=\"listbox\"], [role=\"menuitem\"], "
                  "[role=\"menuitemradio\"], [role=\"option\"], input, textarea"}};
  return r;
}

// Integer conversion: an integer unchanged, a number truncated toward zero, a text holding a
// decimal integer (white space around it allowed).
long long to_int(const Record& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw std::invalid_argument(std::string(name) + " out of range");
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18)
      throw std::invalid_argument(std::string(name) + " cannot be an integer: " + repr(v));
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string t = s.substr(b, e - b);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool digits = i < t.size();
    for (std::size_t k = i; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) digits = false;
    if (digits && t.size() - i <= 18) return std::stoll(t);
  }
  throw std::invalid_argument(std::string(name) + " must be an integer, not " + repr(v));
}

}  // namespace

const Record& REGIONS() {
  static const Record regions = make_regions();
  return regions;
}

const char* const PROBE_REGION_JS = R"JS((p) => {
  const norm = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const cut = (s, n) => (s.length > n ? s.slice(0, n) : s);
  const attr = (e, name) => e.getAttribute(name) || '';
  const cap = p.cap ? p.cap : 40;
  let scope = document.body;
  if (p.scopeSel) {
    const anchor = document.querySelector(p.scopeSel);
    if (anchor) {
      let s = anchor;
      for (let i = 0; i < p.scopeClimb && s.parentElement; i++) s = s.parentElement;
      scope = s;
    }
  }
  const sel = p.candSel ? p.candSel : 'button, [role="button"]';
  const out = [];
  const seen = new Set();
  for (const e of scope.querySelectorAll(sel)) {
    if (seen.has(e)) continue;
    seen.add(e);
    const visible = e.getClientRects().length > 0 || e.offsetParent !== null;
    if (!visible && !p.includeHidden) continue;
    const role = e.getAttribute('role');
    let cls = e.className;
    if (cls && typeof cls === 'object' && 'baseVal' in cls) cls = cls.baseVal;
    cls = cls ? String(cls) : '';
    const r = e.getBoundingClientRect();
    out.push({
      role: role ? role : e.tagName.toLowerCase(),
      accessible_name: cut(norm(e.getAttribute('aria-label')), 80),
      text: cut(norm(e.textContent), 80),
      attrs: {
        testid: attr(e, 'data-testid'),
        haspopup: attr(e, 'aria-haspopup'),
        pressed: attr(e, 'aria-pressed'),
        checked: attr(e, 'aria-checked'),
        selected: attr(e, 'aria-selected'),
        state: attr(e, 'data-state'),
        placeholder: attr(e, 'data-placeholder') || attr(e, 'placeholder'),
        cls: cut(cls.toLowerCase(), 120),
      },
      bounds: {x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height)},
      visible: visible,
    });
    if (out.length >= cap) break;
  }
  return out;
})JS";

Record probe_params(const Record& region) {
  Record spec;
  if (region.is_string()) {
    const std::string& key = region.get_ref<const std::string&>();
    const Record& table = REGIONS();
    auto it = table.find(key);
    if (it == table.end()) throw std::invalid_argument("unknown probe region: " + repr(region));
    spec = *it;
  } else if (region.is_object()) {
    spec = region;
  } else {
    throw std::invalid_argument("region must be a REGIONS key or a spec dict");
  }
  auto member = [&](const char* k) -> const Record* {
    auto it = spec.find(k);
    return it == spec.end() ? nullptr : &*it;
  };
  Record p = Record::object();
  const Record* v = member("scopeSel");
  p["scopeSel"] = v ? *v : Record("");
  v = member("scopeClimb");
  p["scopeClimb"] = v ? to_int(*v, "scopeClimb") : 0;
  v = member("candSel");
  p["candSel"] = v ? *v : Record(kDefaultCandidates);
  v = member("cap");
  p["cap"] = v ? to_int(*v, "cap") : static_cast<long long>(_PROBE_CAP);
  v = member("includeHidden");
  p["includeHidden"] = v ? core::truthy(*v) : false;
  return p;
}

namespace {

std::string error_text(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void probe_region(std::shared_ptr<plugin::MendrelCall> call, Record region,
                  plugin::DoneWith<Record> done) {
  Record params;
  try {
    params = probe_params(region);
  } catch (...) {
    done(std::current_exception(), Record::array());
    return;
  }
  struct State {
    std::shared_ptr<plugin::MendrelCall> call;
    std::string where;
    plugin::DoneWith<Record> done;
    bool fired = false;
    void finish(std::exception_ptr err, Record value) {
      if (fired) return;
      fired = true;
      if (err) {
        if (call->cancelled()) {
          done(err, Record::array());
          return;
        }
        log(Level::Debug, "probe_region(" + where + ") failed: " + error_text(err));
        done(nullptr, Record::array());
        return;
      }
      done(nullptr, value.is_array() ? std::move(value) : Record::array());
    }
  };
  auto st = std::make_shared<State>();
  st->call = call;
  st->where = repr(region);
  st->done = std::move(done);
  try {
    call->page().evaluate(PROBE_REGION_JS, std::move(params),
                          [st](std::exception_ptr err, Record value) { st->finish(err, std::move(value)); });
  } catch (...) {
    // A page that refuses the call at once fails like one that answers with an error.
    st->finish(std::current_exception(), Record());
  }
}

}  // namespace zv::mendrel
