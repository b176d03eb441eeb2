// File bytes as they cross IPC: standard base64 with padding, at most the
// encoded length of the largest file, refused before decoding when longer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

inline constexpr std::size_t max_content_chars = encoding::base64_encoded_size(max_file_bytes);

// "A file is at most 50 MB." for a text longer than max_content_chars,
// "That file could not be read." for one that is not padded base64.
AppResult<Bytes> decode_file_content(std::string_view content);

// FileContent: {name, size, content (base64)}.
nlohmann::ordered_json file_content(std::string name, ByteView bytes);

}  // namespace qv::vault
