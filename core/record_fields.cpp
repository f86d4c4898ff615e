#include "core/record_fields.hpp"

namespace zv::core {

std::string text_at(const Record& obj, std::string_view key) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Record& field(const Record& obj, std::string_view key) {
  static const Record none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

Record list_at(const Record& obj, std::string_view key) {
  const Record& v = field(obj, key);
  return v.is_array() ? v : Record::array();
}

long long list_len(const Record& obj, std::string_view key) {
  const Record& v = field(obj, key);
  return v.is_array() ? static_cast<long long>(v.size()) : 0;
}

}  // namespace zv::core
