// Tables of the Unicode character database that the text comparisons need (unicode_tables.cpp).
#pragma once

#include <cstddef>

namespace zv::mendrel::ucd {

struct CaseMap {
  char32_t from;
  char32_t to;
};
struct Range {
  char32_t first;
  char32_t last;
};

// Simple lower-case mappings, sorted by `from` (U+0130 has a two-letter mapping of its own).
extern const CaseMap kLower[];
extern const std::size_t kLowerCount;
// Letters with case, and the characters a word's case context looks through.
extern const Range kCased[];
extern const std::size_t kCasedCount;
extern const Range kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
// The White_Space characters.
extern const char32_t kWhiteSpace[];
extern const std::size_t kWhiteSpaceCount;

}  // namespace zv::mendrel::ucd
