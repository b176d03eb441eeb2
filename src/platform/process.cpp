/*
 * Finds the path the running program is installed at, even after its file was replaced, and holds
 * small process-wide helpers.
 */
#include "platform/process.hpp"

#include <csignal>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "common/json.hpp"

namespace qv::platform {

std::filesystem::path installed_path_of(const std::filesystem::path& exe_link_target) {
  constexpr std::string_view suffix = " (deleted)";
  const std::string& text = exe_link_target.native();
  std::error_code ec;
  // The existence check protects a file whose real name ends in the suffix.
  if (!text.ends_with(suffix) || std::filesystem::exists(exe_link_target, ec)) return exe_link_target;
  std::filesystem::path installed = text.substr(0, text.size() - suffix.size());
  // "/opt/qv (deleted)" becomes "/opt/qv" only if that exists; otherwise the kernel's text is
  // returned unchanged.
  return std::filesystem::exists(installed, ec) ? installed : exe_link_target;
}

std::string current_exe_text() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return json::valid_utf8(installed_path_of(path).native());
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qv::platform
