// SHA-256 of a byte string.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace qv::vault {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView message);

}  // namespace qv::vault
