// Shared pieces of the vault tests: a private temporary folder, file
// helpers and the known-answer vectors.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/testing/temp_dir.hpp"

namespace qv::vault::test {

namespace fs = std::filesystem;

using qv::testing::read_file;
using qv::testing::TempDir;

void write_file(const fs::path& path, std::string_view bytes);
// The mode bits of a file.
inline unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(qv::testing::file_mode(path)); }
// The names of a folder's entries, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const fs::path& dir);

// tests/fixtures/vectors/vault.json
const nlohmann::json& vectors();
// tests/fixtures/vectors/device_files.json
const nlohmann::json& device_file_vectors();

Bytes from_b64(std::string_view text);
Bytes from_hex(std::string_view text);

// Verifies a DER ECDSA P-256 / SHA-256 signature with OpenSSL against a DER
// SubjectPublicKeyInfo.
bool verifies(ByteView spki, std::string_view message, ByteView signature);

// Installs a PKCS#8 private key as the key store's file for `name` (0600).
void install_key_file(const fs::path& app_data_dir, std::string_view name, ByteView pkcs8);

}  // namespace qv::vault::test
