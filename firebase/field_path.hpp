// Field paths: "a.b.c" names field c of map b of map a. A segment that is not a plain
// identifier is written in backticks on the wire ("workers.`3`").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::firebase {

using FieldPath = std::vector<std::string>;

// Splits a dotted path; a segment in backticks may hold dots (`a.b`), with \` and \\ inside.
// Throws std::invalid_argument on an empty path or segment.
FieldPath split_field_path(std::string_view dotted);

// The wire form of a path: segments joined by ".", each quoted when it is not an identifier.
std::string field_path_text(const FieldPath& path);

// True when `prefix` is `path` or one of its ancestors.
bool field_path_starts_with(const FieldPath& path, const FieldPath& prefix);

}  // namespace zv::firebase
