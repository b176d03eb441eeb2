// Where an item's sealed files live: <app data folder>/device-only-files/
// <32 lowercase hex>. A blob name comes from the store, so it is checked
// before it becomes part of a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/app_error.hpp"

namespace qv::vault {

inline constexpr std::string_view device_files_folder = "device-only-files";

// True for exactly 32 characters of 0-9 and a-f.
bool valid_blob_name(std::string_view blob);

// The blob's path; "this device's file could not be opened" for a name that
// is not a valid blob name (nothing on disk is touched).
AppResult<std::filesystem::path> device_file_path(const std::filesystem::path& app_data_dir,
                                                  std::string_view blob);

// A byte count for messages: "512 bytes", "1 KB" (rounded down), "50 MB",
// "1.5 MB" (one decimal, rounded to the nearest).
std::string size_text(std::uint64_t n);

// Deletes a blob's file; every failure, the name check included, is ignored.
void remove_device_file(const std::filesystem::path& app_data_dir, std::string_view blob);

}  // namespace qv::vault
