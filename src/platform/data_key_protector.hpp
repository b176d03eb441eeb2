// Protection of the device data key at rest (the stand-in for the system's
// per-user data protection).
//
// The protector owns the key file's format: it writes a protected record of
// the secret and reads one back. The sealed stores never see the format.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"

namespace qv::platform {

class DataKeyProtector {
 public:
  virtual ~DataKeyProtector() = default;

  // The secret held by the protected record at `file`, of whatever length
  // the record carries; nothing when the file does not exist. Io when it
  // cannot be read; KeyStore when the protection refuses it.
  virtual AppResult<std::optional<Bytes>> read_protected(const std::filesystem::path& file) = 0;

  // Writes the protected record of `secret` to `file` whole, through the
  // temporary file `temp_name` beside it, flushed before it is moved into
  // place. KeyStore when the protection refuses, Io when a file cannot be
  // written.
  virtual AppResult<Unit> write_protected(const std::filesystem::path& file,
                                          const std::string& temp_name, ByteView secret) = 0;
};

}  // namespace qv::platform
