#include "vault/device_files.hpp"

#include "common/encoding.hpp"

namespace qv::vault {

bool valid_blob_name(std::string_view blob) { return encoding::is_lower_hex(blob, 32); }

AppResult<std::filesystem::path> device_file_path(const std::filesystem::path& app_data_dir,
                                                  std::string_view blob) {
  if (!valid_blob_name(blob)) return err(AppError::message("this device's file could not be opened"));
  return app_data_dir / device_files_folder / std::string(blob);
}

std::string size_text(std::uint64_t n) {
  constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;
  if (n < kib) return std::to_string(n) + " bytes";
  if (n < mib) return std::to_string(n / kib) + " KB";
  if (n % mib == 0) return std::to_string(n / mib) + " MB";
  // One decimal, rounded to the nearest tenth; an exact half goes to the
  // even tenth, as a formatted decimal does.
  const std::uint64_t scaled = n % mib * 10;
  std::uint64_t tenths = n / mib * 10 + scaled / mib;
  const std::uint64_t rest = scaled % mib;
  if (rest * 2 > mib || (rest * 2 == mib && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

void remove_device_file(const std::filesystem::path& app_data_dir, std::string_view blob) {
  auto path = device_file_path(app_data_dir, blob);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

}  // namespace qv::vault
