// The small diagnostic log that the window app and the command line both
// append to. Only a narrow alphabet reaches the file, so no token, key, URL
// or free text can be written into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/app_error.hpp"

namespace qv {

inline constexpr std::string_view log_file_name = "quorel-vidor.log";
inline constexpr std::string_view previous_log_file_name = "quorel-vidor.log.1";
// A log larger than this is rotated before the next line is appended.
inline constexpr std::uintmax_t log_rotate_bytes = 262'144;

// Keeps ASCII letters, digits, space, "-", ".", ":" and "_", at most 160 of
// them, then trims spaces at both ends. The result may be empty.
std::string sanitize_log_line(std::string_view text);

// Appends "<unix_seconds> <text>\n" to the log in `folder` (created when
// missing, 0700; the file 0600), first moving a log larger than
// log_rotate_bytes aside to quorel-vidor.log.1. A failed rotation is ignored:
// the line is still appended.
Status<AppError> append_log_line(const std::filesystem::path& folder, std::string_view text, std::uint64_t unix_seconds);

}  // namespace qv
