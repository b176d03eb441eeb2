// The application shell's own IPC commands and the agent-tools switch.
#pragma once

#include <functional>
#include <string>

#include "app/events.hpp"
#include "app/window.hpp"
#include "bridge/lent.hpp"
#include "common/clock.hpp"
#include "ipc/app_error.hpp"
#include "ipc/ipc.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "state/state_file.hpp"

namespace qv::app {

struct AppServices {
  const platform::Environment& env;
  const platform::Folders& folders;
  const platform::HostName& host_name;
  platform::Opener& opener;
  const Clock& clock;
  Events& events;
  StateFile& state;
  bridge::Lent& lent;
  MainWindow main_window;
  // The running executable's path as text ("" when it cannot be read).
  std::function<std::string()> current_exe;
};

// {on, binary, kept_in} after switching the agent tools; the agent channel
// calls it too when the person approves a connect with the switch.
AppResult<json::Json> set_agent_tools(AppServices& app, bool on);
json::Json agent_tools_answer(AppServices& app, bool on);

// diag_log, state_get, state_set, platform_target, window_show,
// open_authorize, open_export_page, open_download, agent_tools_get and
// agent_tools_set.
void register_app_commands(ipc::Registry& registry, AppServices& app);

}  // namespace qv::app
