// The channel's request and answer signatures: HMAC-SHA-256 under a
// pairing's 32-byte secret, over fixed texts that bind the method, path,
// time, nonce and body of a request, and the status, nonce and body of its
// answer. Every comparison of a tag goes through verify_hmac_hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace qv::agent_channel {

// Lowercase hex SHA-256, 64 characters.
std::string body_sha256_hex(std::string_view bytes);

// "quorel-agent-channel/v1\n<method>\n<path>\n<timestamp>\n<nonce>\n<body hash>"
std::string channel_signing_string(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::string_view nonce, std::string_view body);

// "quorel-agent-channel/v1/answer\n<status>\n<nonce>\n<body hash>"
std::string answer_signing_string(int status, std::string_view nonce, std::string_view body);

Bytes hmac_sha256(ByteView key, std::string_view message);

// True only for an even-length hex text (either case) of exactly 32 bytes
// equal to HMAC-SHA-256(key, message), compared in constant time.
bool verify_hmac_hex(ByteView key, std::string_view message, std::string_view signature_hex);

// The decoded pairing secret; nothing when it is not hex.
std::optional<Bytes> secret_key(std::string_view secret_hex);

// The X-Quorel-Signature value of an answer: lowercase hex.
std::string answer_signature(std::string_view secret_hex, int status, std::string_view nonce,
                             std::string_view body);

}  // namespace qv::agent_channel
