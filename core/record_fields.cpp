#include "core/record_fields.hpp"

namespace zv::core {

std::string text_at(const Record& obj, std::string_view key) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace zv::core
