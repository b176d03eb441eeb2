// File bytes as they cross IPC: standard base64 with padding, at most the
// encoded length of the largest file, refused before decoding when longer;
// or, on the page's own path for file bytes, the bytes themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

inline constexpr std::size_t max_content_chars = encoding::base64_encoded_size(max_file_bytes);

// A command's file argument: the base64 text, or the bytes that the page
// sent apart from its message (json::bytes_value).
using FileArgument = std::variant<std::string_view, ByteView>;

// "A file is at most 50 MB." for a text longer than max_content_chars (or
// bytes longer than max_file_bytes), "That file could not be read." for
// text that is not padded base64.
AppResult<Bytes> decode_file_content(FileArgument content);

// FileContent: {name, size, content}. The content is the bytes themselves
// (json::bytes_value), which the page reads as base64.
nlohmann::ordered_json file_content(std::string name, Bytes&& bytes);

}  // namespace qv::vault
