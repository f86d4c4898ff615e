// PCRE2 with UTF and Unicode properties on: \w, \d, \s and \b know every script. Compile a
// pattern once (a function-local static) and use it from any thread.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RegexFlags {
  bool icase = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // . matches line breaks
};

class Match {
 public:
  // Group 0 is the whole match; an unset group reads as no value.
  std::optional<std::string_view> group(size_t i) const;
  std::optional<std::string_view> group(std::string_view name) const;
  std::string str(size_t i = 0) const;  // empty when unset
  size_t position(size_t i = 0) const;  // byte offset in the subject
  size_t end(size_t i = 0) const;
  size_t size() const { return spans_.size(); }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;  // npos for unset
  const class Regex* re_ = nullptr;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, RegexFlags flags = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after byte offset `start`.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  // Match anchored at the start of the subject (like Python's re.match).
  std::optional<Match> match(std::string_view subject) const;
  // Match of the whole subject.
  bool full_match(std::string_view subject) const;
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces matches (all, or the first `count`) with `replacement`, in which $1, ${name}
  // and $$ stand for groups and a dollar sign.
  std::string replace(std::string_view subject, std::string_view replacement,
                      size_t count = 0) const;
  // Pieces between matches (like Python's re.split without groups).
  std::vector<std::string> split(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }

 private:
  friend class Match;
  std::optional<Match> exec(std::string_view subject, size_t start, unsigned options) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::core
