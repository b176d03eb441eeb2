// JSON as the bridge writes it: compact, keys in ascending byte order.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace qv::bridge {

using Json = qv::json::Json;

// The canonical text of a value: compact, keys sorted by bytes at every
// level. nlohmann's object is a std::map, whose order is byte order, so the
// compact writer already is canonical.
inline std::string canonical_json(const Json& value) { return qv::json::dump_compact(value); }

// The member `key` of an object, or a null value when the value is not an
// object or has no such member. Never a temporary, so pointers taken into it
// (json::as_string) stay valid.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace qv::bridge
