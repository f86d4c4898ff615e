// Plain records (string-keyed dictionaries and lists) and the byte forms our files and log
// lines are written in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Keeps insertion order, so files we write keep their key order.
using Record = nlohmann::ordered_json;

namespace core {

// One-line form: ", " and ": " separators, non-ASCII escaped as \uXXXX (json.dumps defaults).
std::string dumps(const Record& value);

// Indented form: `indent` spaces per level, "," at line ends and ": " after keys,
// non-ASCII escaped (json.dumps(value, indent=N)); with `ascii` false UTF-8 stays as it is.
std::string dumps_indented(const Record& value, int indent = 2, bool ascii = true);

// Compact form for wire bodies: "," and ":" separators, UTF-8 kept.
std::string dumps_compact(const Record& value);

// Shortest text that reads back as the same double, the way Python prints a float:
// "1800.0", "0.1", "1e-05", "1.5e+16"; JSON spellings "NaN" and "Infinity" for the rest.
std::string float_text(double v);

// Parses JSON text; no value when the text is not valid JSON.
std::optional<Record> parse_record(std::string_view text);

// A stored value's truth as the documents and files mean it: false for null, false, 0, 0.0, the
// empty text, the empty list and map (and empty binary); true for everything else.
bool truthy(const Record& value);
// The truth of `obj[key]`; false when `obj` is no object or has no such key.
bool truthy(const Record& obj, std::string_view key);

}  // namespace core
}  // namespace zv
