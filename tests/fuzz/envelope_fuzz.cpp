// The sealed-store envelope: any file content opens or is refused, never a
// crash; what seal_envelope writes opens to the same plaintext, and only
// under its own purpose.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/envelope.hpp"

namespace {

qv::vault::DataKey fixed_key() {
  qv::vault::DataKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::vault::DataKey key = fixed_key();
  const qv::ByteView content(data, size);
  (void)qv::vault::open_envelope(key, qv::vault::device_only_store.purpose, content);

  // The input as a plaintext, sealed under a nonce taken from its first bytes.
  qv::vault::GcmNonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < size; ++i) nonce[i] = data[i];
  auto sealed = qv::vault::seal_envelope_with_nonce(key, qv::vault::agent_access_store.purpose, nonce,
                                                    qv::Bytes(data, data + size));
  if (!sealed) std::abort();
  auto opened = qv::vault::open_envelope(key, qv::vault::agent_access_store.purpose, qv::as_bytes(*sealed));
  if (!opened || *opened != qv::Bytes(data, data + size)) std::abort();
  if (qv::vault::open_envelope(key, qv::vault::device_only_store.purpose, qv::as_bytes(*sealed))) std::abort();
  return 0;
}
