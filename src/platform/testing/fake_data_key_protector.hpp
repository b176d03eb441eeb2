// A data-key protector for tests that refuses on demand, and otherwise
// keeps the secret in the file as it is (no record around it).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "common/files.hpp"
#include "platform/data_key_protector.hpp"

namespace qv::platform::testing {

class FakeDataKeyProtector final : public DataKeyProtector {
 public:
  // A non-empty text makes reading or writing refuse with it (KeyStore).
  std::string refuse_read, refuse_write;

  AppResult<std::optional<Bytes>> read_protected(const std::filesystem::path& file) override {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::optional<Bytes>();
    if (!refuse_read.empty()) return err(AppError::key_store(refuse_read));
    return std::optional<Bytes>(Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  AppResult<Unit> write_protected(const std::filesystem::path& file, const std::string& temp_name,
                                  ByteView secret) override {
    if (!refuse_write.empty()) return err(AppError::key_store(refuse_write));
    files::WriteOptions options;
    options.temp_name = temp_name;
    if (auto w = files::write_file_atomic(file, secret, options); !w) return err(AppError::io(w.error()));
    return ok_unit;
  }
};

}  // namespace qv::platform::testing
