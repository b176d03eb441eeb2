// Re-executing the installed program in this process, for the restart
// after an update.
//
// An update renames a new file over the installed executable, after which
// /proc/self/exe names the old, deleted file. The installed path is
// therefore read once, early (first call), and the restart executes that
// path, so the process continues in the new build.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::platform {

// The real path of the running executable as it was when first asked
// (call it at start-up); empty when it cannot be read.
const std::filesystem::path& installed_executable();

// This process's command-line arguments, the program path first.
std::vector<std::string> own_arguments();

// Replaces this process's image with `executable`, started with `arguments`
// and the same environment. Every descriptor but standard input, output and
// error is closed across the exec, whoever opened it. Returns only on
// failure, with the system's text.
std::string reexec(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// As reexec, with `variables` set in the new program's environment (replacing
// variables of the same name) and this process's environment left as it is.
// Returns only on failure, with the system's error (E2BIG when a value is
// longer than the system takes).
std::error_code reexec_with(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& variables);

}  // namespace qv::platform
