// Shared pieces of the vault tests: a private temporary folder, file
// helpers and the known-answer vectors.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"

namespace qv::vault::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
// The mode bits (0777) of a file.
unsigned mode_of(const fs::path& path);
// The names of a folder's entries, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const fs::path& dir);

// tests/fixtures/vectors/vault.json
const nlohmann::json& vectors();

Bytes from_b64(std::string_view text);
Bytes from_hex(std::string_view text);

}  // namespace qv::vault::test
