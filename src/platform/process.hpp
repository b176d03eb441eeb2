// Process-wide facts and settings of the running program.
#pragma once

#include <filesystem>
#include <string>

namespace qv::platform {

// The running executable's path as text (invalid UTF-8 replaced), or "" when
// it cannot be read. After an update has renamed a new build over it, this
// is still the installed path (the one agents must start), not the kernel's
// name for the replaced file.
std::string current_exe_text();

// What current_exe_text makes of the target of /proc/self/exe: a target
// that no longer exists and ends in " (deleted)" names its path without
// that suffix when a file is there now.
std::filesystem::path installed_path_of(const std::filesystem::path& exe_link_target);

// This process's id.
unsigned long process_id();

// A write to a closed pipe or socket answers EPIPE instead of killing the
// process: the command line's standard output is an agent's pipe.
void ignore_broken_pipe_signal();

}  // namespace qv::platform
