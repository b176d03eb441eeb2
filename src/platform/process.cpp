#include "platform/process.hpp"

#include <csignal>
#include <filesystem>
#include <system_error>

#include "common/json.hpp"

namespace qv::platform {

std::string current_exe_text() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return json::valid_utf8(path.native());
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qv::platform
