// The application shell's own IPC commands.
#pragma once

#include <functional>
#include <string>

#include "app/events.hpp"
#include "app/window.hpp"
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
  MainWindow main_window;
};

// diag_log, state_get, state_set, platform_target, window_show,
// open_authorize, open_export_page and open_download.
ipc::Handlers handlers(AppServices& app);

}  // namespace qv::app
