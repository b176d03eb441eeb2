// The Linux data-key protector: the key lives in a small self-describing
// record in a file that only its owner may read.
//
// Record: the four bytes "QVDK", a version byte 1, then the secret. The file
// is written 0600; on reading, a file owned by another user is refused and a
// mode that lets others in is tightened to 0600. This is weaker than a
// system keyring or TPM (any process of the same user can read the file);
// the interface lets a stronger protector replace it.
#pragma once

#include "platform/data_key_protector.hpp"

namespace qv::platform {

class FileDataKeyProtector final : public DataKeyProtector {
 public:
  AppResult<std::optional<Bytes>> read_protected(const std::filesystem::path& file) override;
  AppResult<Unit> write_protected(const std::filesystem::path& file, const std::string& temp_name,
                                  ByteView secret) override;
};

}  // namespace qv::platform
