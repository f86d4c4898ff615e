#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>

namespace zv::core {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexFlags flags)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.icase) opts |= PCRE2_CASELESS;
  if (flags.multiline) opts |= PCRE2_MULTILINE;
  if (flags.dotall) opts |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts,
                              &err, &off, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw RegexError("bad pattern at offset " + std::to_string(off) + ": " +
                     reinterpret_cast<char*>(buf));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

// Backtracking over long text needs more than the JIT's small default stack: each thread
// gets a growable one (a JIT stack may not be shared between threads).
pcre2_match_context* thread_match_context() {
  struct Ctx {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
    Ctx() {
      pcre2_jit_stack_assign(ctx, nullptr, stack);
      pcre2_set_heap_limit(ctx, 256 * 1024);  // KiB, for the interpreter's fallback
    }
    ~Ctx() {
      pcre2_jit_stack_free(stack);
      pcre2_match_context_free(ctx);
    }
  };
  thread_local Ctx c;
  return c.ctx;
}

}  // namespace

std::optional<Match> Regex::exec(std::string_view subject, size_t start, unsigned options) const {
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, options, md, thread_match_context());
  std::optional<Match> out;
  if (rc > 0) {
    Match m;
    m.subject_ = subject;
    m.re_ = this;
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (uint32_t i = 0; i <= groups; ++i) {
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
        m.spans_.emplace_back(ov[2 * i], ov[2 * i + 1]);
      else
        m.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
    }
    out = std::move(m);
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    pcre2_match_data_free(md);
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw RegexError(std::string("match failed: ") + reinterpret_cast<char*>(buf));
  }
  pcre2_match_data_free(md);
  return out;
}

std::optional<Match> Regex::search(std::string_view subject, size_t start) const {
  return exec(subject, start, 0);
}

std::optional<Match> Regex::match(std::string_view subject) const {
  return exec(subject, 0, PCRE2_ANCHORED);
}

bool Regex::full_match(std::string_view subject) const {
  return exec(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t at = 0;
  while (at <= subject.size()) {
    auto m = exec(subject, at, 0);
    if (!m) break;
    size_t b = m->position(), e = m->end();
    out.push_back(std::move(*m));
    if (e == b) {
      // Empty match: step over one whole character.
      at = e + 1;
      while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
    } else {
      at = e;
    }
  }
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement,
                           size_t count) const {
  std::string out;
  size_t last = 0, done = 0;
  for (const auto& m : find_all(subject)) {
    if (count && done == count) break;
    out.append(subject.substr(last, m.position() - last));
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 == replacement.size()) {
        out += c;
        continue;
      }
      char n = replacement[i + 1];
      if (n == '$') {
        out += '$';
        ++i;
      } else if (std::isdigit(static_cast<unsigned char>(n))) {
        size_t j = i + 1, g = 0;
        while (j < replacement.size() && std::isdigit(static_cast<unsigned char>(replacement[j])))
          g = g * 10 + static_cast<size_t>(replacement[j++] - '0');
        out += m.str(g);
        i = j - 1;
      } else if (n == '{') {
        auto close = replacement.find('}', i + 2);
        if (close == std::string_view::npos) {
          out += c;
          continue;
        }
        auto name = replacement.substr(i + 2, close - i - 2);
        bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char x) {
          return std::isdigit(static_cast<unsigned char>(x));
        });
        auto g =
            numeric ? m.group(static_cast<size_t>(std::stoul(std::string(name)))) : m.group(name);
        if (g) out.append(*g);
        i = close;
      } else {
        out += c;
      }
    }
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    if (m.end() == m.position() && (m.position() == 0 || m.position() == subject.size())) continue;
    out.emplace_back(subject.substr(last, m.position() - last));
    last = m.end();
  }
  out.emplace_back(subject.substr(last));
  return out;
}

std::optional<std::string_view> Match::group(size_t i) const {
  if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  int n = pcre2_substring_number_from_name(re_->impl_->code,
                                           reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return group(static_cast<size_t>(n));
}

std::string Match::str(size_t i) const {
  auto g = group(i);
  return g ? std::string(*g) : std::string();
}

size_t Match::position(size_t i) const {
  return i < spans_.size() ? spans_[i].first : std::string_view::npos;
}
size_t Match::end(size_t i) const {
  return i < spans_.size() ? spans_[i].second : std::string_view::npos;
}

}  // namespace zv::core
