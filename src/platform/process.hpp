// Process-wide facts and settings of the running program.
#pragma once

#include <string>

namespace qv::platform {

// The running executable's path as text (invalid UTF-8 replaced), or "" when
// it cannot be read.
std::string current_exe_text();

// A write to a closed pipe or socket answers EPIPE instead of killing the
// process: the command line's standard output is an agent's pipe.
void ignore_broken_pipe_signal();

}  // namespace qv::platform
