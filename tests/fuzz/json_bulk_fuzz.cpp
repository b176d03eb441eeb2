// The stores' fast reader against the strict reader it stands in for: on
// any bytes both accept or both refuse, and what they accept is the same
// value, kind for kind and key for key, in both object forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/testing/json_kinds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = qv::json::parse_strict(text);
  const auto bulk = qv::json::parse_strict_bulk(text);
  if (strict.has_value() != bulk.has_value()) std::abort();
  if (!bulk) {
    if (bulk.error().offset > size) std::abort();
  } else if (!qv::testing::same_json(*strict, *bulk)) {
    std::abort();
  }
  const auto strict_ordered = qv::json::parse_strict_ordered(text);
  const auto bulk_ordered = qv::json::parse_strict_bulk_ordered(text);
  if (strict_ordered.has_value() != bulk_ordered.has_value()) std::abort();
  if (bulk_ordered && !qv::testing::same_json(*strict_ordered, *bulk_ordered)) std::abort();
  return 0;
}
