// The vault-lock signal `vidor-lock` and the open-files folder it empties.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/events.hpp"
#include "ipc/app_error.hpp"
#include "platform/folders.hpp"

namespace qv::app {

inline constexpr const char* vidor_lock_event = "vidor-lock";

// Emits `vidor-lock` with the reason ("manual", "sleep", "screen_lock",
// "quit"): the web view first, then the native listeners on this thread.
// The native listeners run even when the web view cannot be told, so a lock
// always empties open-files and ends the agents' unlocked time.
void emit_vidor_lock(Events& events, std::string_view reason);

// The open-files folder (not created), or the folders' error.
AppResult<std::filesystem::path> open_files_dir(const platform::Folders& folders);

// Deletes every open-files folder with all it holds; every failure is
// ignored (nothing to resolve, nothing there, a file in use).
void clear_open_files(const platform::Folders& folders);

// Registers the native listener that empties open-files on every lock.
void listen_vidor_lock_files(Events& events, const platform::Folders& folders);

}  // namespace qv::app
