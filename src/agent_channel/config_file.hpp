// Reading and rewriting an AI agent's configuration file: the person's own
// file, which must come back with nothing lost but what was asked for.
//
// A rewrite makes a dated backup copy first, writes the new bytes to a
// temporary file in the same folder and moves it over the file, so the
// agent reads either the old file or the new one. Both copies keep the
// file's mode (a .claude.json holds account data and is often 0600). A
// configuration that is a symlink, as dotfile setups make, is rewritten at
// its target, so the link stays a link. A file the person made read-only
// is not replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::agent_channel {

namespace fs = std::filesystem;

// Larger files are not read (nor rewritten): an agent's settings are far
// smaller, and the whole document is held in memory.
inline constexpr std::size_t config_read_limit = 64 * 1024 * 1024;

struct ConfigFile {
  // The file to replace: the configured path, or the target of its symlink.
  fs::path target;
  // The bytes read; none when there is no file.
  std::optional<std::string> bytes;
  // Permission bits of the file; those of a new file when there is none.
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
};

// Reads the configuration at `path`. A missing file is no error (no bytes);
// a symlink whose target is missing, a folder, a FIFO or a file over the
// limit is.
Result<ConfigFile, std::error_code> read_config(const fs::path& path);

// The backup's name for a file named N at `unix_seconds`:
// "N.quorel-backup-<unix_seconds>".
std::string backup_name(const fs::path& file, std::uint64_t unix_seconds);
// The temporary file's name: ".N.quorel-tmp-<pid>".
std::string temp_name(const fs::path& file, unsigned long pid);

// Replaces the file that `file` was read from with `bytes`:
// 1. creates its folder and missing parents;
// 2. when `backup` is set and there was a file, copies the bytes that were
//    read to the backup name beside the target; a failure ends here with
//    nothing written. A backup of that name already there (a second change
//    in the same second) is never overwritten: the copy gets "-2", "-3", ...
//    after the name instead, so the person's first backup survives;
// 3. writes the temporary file and moves it over the target;
// 4. on a failure in 3 the temporary file is gone, the file is as it was,
//    and a backup made in 2 stays.
// Answers the backup's path, or none.
Result<std::optional<fs::path>, std::error_code> write_config_with_backup(const ConfigFile& file, bool backup,
                                                                          std::string_view bytes,
                                                                          std::uint64_t unix_seconds,
                                                                          unsigned long pid);

}  // namespace qv::agent_channel
