// The page's command calls as the shell receives them: the window's grant
// is checked first, the granted core commands are answered here, and the
// program's own commands go to the dispatcher.
#pragma once

#include <string>
#include <vector>

#include "ipc/ipc.hpp"
#include "platform/web_shell.hpp"

namespace qv::app {

struct PageCallDeps {
  ipc::Registry& registry;
  // The window that the granted core queries describe.
  platform::Shell& shell;
};

// Answers the call exactly once (later, for a "task" or "pool" command).
void handle_page_call(PageCallDeps& deps, platform::PageCall call);

// The answer of a granted core command, or the shell's error for one that
// this window does not carry out.
ipc::Outcome answer_core_command(platform::Shell& shell, std::string_view name, const ipc::ArgJson& args);
// The core commands that answer_core_command carries out.
std::vector<std::string> answered_core_commands();

}  // namespace qv::app
