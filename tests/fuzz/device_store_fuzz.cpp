// The device store's reader: any plaintext is a store or refused, never a
// crash, and the same answer through either lexer; a store written and read
// again is the same store in the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/device_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
  auto store = qv::vault::parse_store(plaintext);
  const auto plain = qv::vault::parse_store_plain(plaintext);
  if (store.has_value() != plain.has_value()) std::abort();
  if (!store) return 0;
  // The texts too: values of equal number but another kind (1 and 1.0)
  // compare equal, and are written apart.
  const std::string text = qv::vault::store_to_json(*store);
  if (*store != *plain || qv::vault::store_to_json(*plain) != text) std::abort();
  auto again = qv::vault::parse_store(text);
  if (!again || *again != *store || qv::vault::store_to_json(*again) != text) std::abort();
  for (const auto& item : store->items) {
    auto one = qv::vault::parse_store("{\"items\":[" + qv::vault::item_to_json(item) + "]}");
    if (!one || one->items.size() != 1 || one->items[0] != item) std::abort();
  }
  return 0;
}
