/*
 * Puts files on disk, decodes fixtures and checks signatures for the vault tests. A failed write
 * or a malformed fixture throws, which ends the test at its cause, while an unlistable folder or a
 * bad signature comes back as an empty or false result that the test can assert on.
 */
#include "support/vault_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"

namespace qv::vault::test {

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code the iterator becomes the end iterator when the folder cannot be opened, so
  // the loop is skipped instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare two listings with ==.
  std::sort(names.begin(), names.end());
  return names;
}

const nlohmann::json& vectors() {
  // Parsed on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const nlohmann::json v =
      nlohmann::json::parse(read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/vectors/vault.json"));
  return v;
}

const nlohmann::json& device_file_vectors() {
  static const nlohmann::json v =
      nlohmann::json::parse(read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/vectors/device_files.json"));
  return v;
}

Bytes from_b64(std::string_view text) {
  auto b = encoding::base64_decode(text);
  if (!b) throw std::runtime_error("bad base64 in a fixture");
  return *b;
}

Bytes from_hex(std::string_view text) {
  auto b = encoding::hex_decode(text);
  if (!b) throw std::runtime_error("bad hex in a fixture");
  return *b;
}

bool verifies(ByteView spki, std::string_view message, ByteView signature) {
  // d2i_PUBKEY advances the pointer it is given, hence a local copy.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports a mismatch as 0 and some errors as negative values, so only a result of
  // exactly 1 counts as verified.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

void install_key_file(const fs::path& app_data_dir, std::string_view name, ByteView pkcs8) {
  const auto dir = app_data_dir / "device-keys";
  fs::create_directories(dir);
  // New folders and files get their mode from the umask, so both are set explicitly: 0700 here,
  // 0600 for the file below.
  fs::permissions(dir, fs::perms::owner_all);
  const auto file = dir / (std::string(name) + ".p8");
  write_file(file, as_text(pkcs8));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace qv::vault::test
