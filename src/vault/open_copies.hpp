// Plain copies of files opened with their default application, and the
// unlock gate in front of every open and export.
//
// A copy is <open-files>/<16 hex>/<name>: folders 0700, the file 0600 with
// no exec bit, so a default handler never runs it as a program. Creating a
// copy and emptying open-files share one lock, and the gate is checked again
// under it: a lock that empties the folder can never be followed by a copy
// written for the unlock that just ended. The lock is never held across the
// opener.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "vault/file_content.hpp"
#include "vault/services.hpp"

namespace qv::vault {

// NAME_MAX of the file systems the copies land on.
inline constexpr std::size_t max_disk_name_bytes = 255;

// The lock shared by creating a plain copy and emptying open-files.
std::mutex& open_files_lock();

// Succeeds while now < the unlocked-until time (0 never does); else
// "Unlock your vault to open this file.".
AppResult<Unit> require_unlocked(const VaultServices& services);

// Deletes every folder in `dirs` with all it holds, under open_files_lock;
// every failure is ignored (nothing there, a file still in use). Symbolic
// links inside are removed, never followed.
void clear_open_files(const std::vector<std::filesystem::path>& dirs);

// The name a copy gets on disk: the cleaned name itself when it fits in 255
// bytes, else cut at a character boundary with its extension kept.
std::string disk_file_name(std::string_view name);

// Writes the plain copy under a fresh subfolder and hands it to the opener.
// Failures: the folder resolver's text, "That file has no name.", "no
// randomness", "Unlock your vault to open this file." (the gate closed
// meanwhile), Io, the opener's text.
AppResult<Unit> open_plain_copy(VaultServices& services, std::string_view name, ByteView bytes);

// `local_open_bytes`: opens bytes the front end holds; no store is touched.
AppResult<nlohmann::json> local_open_bytes(VaultServices& services, std::string_view name,
                                           FileArgument content);
// `local_files_close`: empties open-files; never fails.
AppResult<nlohmann::json> local_files_close(VaultServices& services);

}  // namespace qv::vault
