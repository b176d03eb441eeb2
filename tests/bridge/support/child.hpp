// Runs the real executable as a child process with an environment of the
// test's own (nothing inherited: no DISPLAY, no WAYLAND_DISPLAY).
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `argv` starts with the program path the child sees as its own.
ChildResult run_child(const std::string& executable, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env);

}  // namespace qv::testing
