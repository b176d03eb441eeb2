// The files of device-only items: add (a dropped file or bytes), remove,
// export and open. The sealed file is written before the store names it and
// deleted only after the store stopped naming it, so a failure in between
// leaves at most an unreferenced sealed file, which the start-up sweep
// removes; never an entry without its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "vault/file_content.hpp"
#include "vault/device_store.hpp"
#include "vault/services.hpp"

namespace qv::vault {

inline constexpr std::size_t max_files_per_item = 20;

// Appends `file` to the item (at most 20 files, at most 524,288 bytes of
// item JSON), sets its updated_at and answers its ItemSummary. The items
// are unchanged on failure.
AppResult<nlohmann::ordered_json> attach_file(std::vector<LocalItem>& items, std::string_view item_id, LocalFile file,
                                      std::uint64_t now);

// A new file of an item from bytes: checks, seals and attaches. Answers the
// summary and the new blob (which the caller removes when its save fails).
struct AddedFile {
  nlohmann::ordered_json summary;
  std::string blob;
};
AppResult<AddedFile> add_file_bytes(Random& random, const std::filesystem::path& app_data_dir,
                                    std::vector<LocalItem>& items, std::string_view item_id, std::string_view name,
                                    Bytes bytes, std::uint64_t now, std::string file_id);

AppResult<nlohmann::ordered_json> local_file_add(VaultServices& services, std::string_view item_id, std::string_view token);
AppResult<nlohmann::ordered_json> local_file_add_bytes(VaultServices& services, std::string_view item_id,
                                               std::string_view name, FileArgument content);
AppResult<nlohmann::ordered_json> local_file_remove(VaultServices& services, std::string_view item_id,
                                            std::string_view file_id);
AppResult<nlohmann::ordered_json> local_file_export(VaultServices& services, std::string_view item_id,
                                            std::string_view file_id, std::uint64_t max_bytes);
AppResult<nlohmann::json> local_file_open(VaultServices& services, std::string_view item_id,
                                          std::string_view file_id);

}  // namespace qv::vault
