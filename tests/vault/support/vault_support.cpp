#include "support/vault_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/encoding.hpp"

namespace qv::vault::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qv-vault-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 0777;
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const nlohmann::json& vectors() {
  static const nlohmann::json v =
      nlohmann::json::parse(read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/vectors/vault.json"));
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

}  // namespace qv::vault::test
