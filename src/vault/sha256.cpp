/*
 * Hashes a whole byte string in one OpenSSL call and returns the 32-byte digest.
 */
#include "vault/sha256.hpp"

#include <openssl/evp.h>

namespace qv::vault {

Sha256Digest sha256(ByteView message) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace qv::vault
