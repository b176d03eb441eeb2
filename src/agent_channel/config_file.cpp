#include "agent_channel/config_file.hpp"

#include "common/files.hpp"

namespace qv::agent_channel {
namespace {

std::error_code errc(std::errc e) { return std::make_error_code(e); }

// Gives up on finding a free backup name after this many in one second.
constexpr int max_backups_per_second = 100;

}  // namespace

Result<ConfigFile, std::error_code> read_config(const fs::path& path) {
  std::error_code ec;
  fs::file_status link = fs::symlink_status(path, ec);
  ConfigFile file;
  file.target = path;
  // Not finding the file sets `ec` too; it is no error here.
  if (link.type() == fs::file_type::not_found) return file;
  if (ec) return err(ec);
  if (fs::is_symlink(link)) {
    // A link to nowhere is not "no file": writing there would create a file
    // in a place the person never looked at.
    file.target = fs::canonical(path, ec);
    if (ec) return err(ec);
  }
  auto read = files::read_file_bounded(file.target, config_read_limit);
  if (!read) return err(read.error());
  if (read->size() > config_read_limit) return err(errc(std::errc::file_too_large));
  fs::file_status status = fs::status(file.target, ec);
  if (ec) return err(ec);
  file.mode = status.permissions() & fs::perms::all;
  file.bytes = to_string(*read);
  return file;
}

std::string backup_name(const fs::path& file, std::uint64_t unix_seconds) {
  return file.filename().string() + ".quorel-backup-" + std::to_string(unix_seconds);
}

std::string temp_name(const fs::path& file, unsigned long pid) {
  // Appended in order: "." + string inserts at the front of the name, which
  // GCC 12 at -O3 takes for an overlapping copy (-Wrestrict).
  std::string name = ".";
  name += file.filename().string();
  name += ".quorel-tmp-";
  name += std::to_string(pid);
  return name;
}

Result<std::optional<fs::path>, std::error_code> write_config_with_backup(const ConfigFile& file, bool backup,
                                                                          std::string_view bytes,
                                                                          std::uint64_t unix_seconds,
                                                                          unsigned long pid) {
  const fs::path folder = file.target.parent_path();
  if (auto made = files::create_private_dirs(folder); !made) return err(made.error());
  // A move replaces a read-only file on Linux but not on Windows; the
  // person who took the write bit away meant the file to stay as it is.
  if (file.bytes && (file.mode & fs::perms::owner_write) == fs::perms::none)
    return err(errc(std::errc::permission_denied));

  std::optional<fs::path> copy;
  if (backup && file.bytes) {
    const std::string name = backup_name(file.target, unix_seconds);
    for (int n = 1;; ++n) {
      fs::path candidate = folder / (n == 1 ? name : name + "-" + std::to_string(n));
      auto wrote = files::write_new_file(candidate, *file.bytes, file.mode);
      if (wrote) {
        copy = std::move(candidate);
        break;
      }
      if (wrote.error() != std::errc::file_exists || n == max_backups_per_second) return err(wrote.error());
    }
  }

  files::WriteOptions options;
  options.temp_name = temp_name(file.target, pid);
  options.mode = file.mode;
  if (auto wrote = files::write_file_atomic(file.target, bytes, options); !wrote) {
    // Only the folder's sync can fail after the move; the new file is then
    // in place, and saying "nothing was written" would be false.
    auto now = files::read_file_bounded(file.target, bytes.size());
    if (!now || as_text(*now) != bytes) return err(wrote.error());
  }
  return copy;
}

}  // namespace qv::agent_channel
