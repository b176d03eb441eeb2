// The device store's reader: any plaintext is a store or refused, never a
// crash; a store written and read again is the same store in the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/device_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = qv::vault::parse_store(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  const std::string text = qv::vault::store_to_json(*store);
  auto again = qv::vault::parse_store(text);
  if (!again || *again != *store || qv::vault::store_to_json(*again) != text) std::abort();
  for (const auto& item : store->items) {
    auto one = qv::vault::parse_store("{\"items\":[" + qv::vault::item_to_json(item) + "]}");
    if (!one || one->items.size() != 1 || one->items[0] != item) std::abort();
  }
  return 0;
}
