/*
 * Answers the page's shell commands: logging a line, reading and writing the stored device,
 * describing this computer, showing the main window and opening pages. handlers() ties each
 * command name to a small function that works on the shared AppServices. An AppError goes back
 * through failed(), and a command with nothing to report answers JSON null. The page openers share
 * one path that checks a URL before it is opened.
 */
#include "app/app_commands.hpp"

#include "app/computer_name.hpp"
#include "app/open_url.hpp"
#include "build_settings.hpp"
#include "state/diag_log.hpp"

namespace qv::app {
namespace {

using ipc::Args;
using ipc::Outcome;
using json::Json;

constexpr const char* platform_target_name = "windows-x86_64";

Outcome failed(const AppError& e) { return err(ipc::to_invoke_error(e)); }

Outcome diag_log(AppServices& app, const Args& args) {
  std::string line = QV_TRY(args.text("line"));
  std::string clean = sanitize_log_line(line);
  // A line with nothing left after cleaning counts as success, and the log folder is not even
  // looked up.
  if (clean.empty()) return Json(nullptr);
  auto folder = app.folders.log_dir();
  if (!folder) return failed(folder.error());
  auto appended = append_log_line(*folder, clean, app.clock.unix_now());
  if (!appended) return failed(appended.error());
  return Json(nullptr);
}

Outcome state_get(AppServices& app) {
  Stored stored = app.state.load_stored();
  if (!stored.device) return Json(nullptr);
  return device_state_json(*stored.device);
}

Outcome state_set(AppServices& app, const Args& args) {
  auto value = QV_TRY(args.value_or_null("state"));
  std::optional<DeviceState> device;
  // A missing or null state leaves device empty, and the update below then erases the stored
  // device.
  if (value && !value->is_null()) {
    auto parsed = parse_device_state(*value);
    if (!parsed) return err(args.invalid("state", parsed.error()));
    device = std::move(parsed).value();
  }
  // The origin is checked before the update starts, so a refused device leaves the stored one as
  // it was.
  if (device && !accepted_api_origin(device->api_origin))
    return failed(AppError::message("not a Quorel API origin"));
  auto saved = app.state.update([&](Stored& stored) -> Status<AppError> {
    // Only the device is assigned; whatever else Stored holds passes through unchanged.
    stored.device = device;
    return ok_unit;
  });
  if (!saved) return failed(saved.error());
  return Json(nullptr);
}

Outcome platform_target(AppServices& app) {
  ipc::Json answer = ipc::Json::object();
  answer["target"] = platform_target_name;
  answer["name"] = computer_name(app.env, app.host_name);
  answer["version"] = build::version;
  return answer;
}

// The three openers differ only in the check they make first.
template <class Check>
Outcome open_page(AppServices& app, const Args& args, Check check) {
  std::string text = QV_TRY(args.text("url"));
  auto checked = check(text);
  if (!checked) return failed(checked.error());
  // What gets opened is the value the check returned, not the text the page sent.
  auto opened = open_checked_url(app.opener, *checked);
  if (!opened) return failed(opened.error());
  return Json(nullptr);
}

}  // namespace

// The handlers capture app by reference, so it must outlive the returned list and every copy of
// these handlers.
ipc::Handlers handlers(AppServices& app) {
  return {
      ipc::handler("diag_log", ipc::RunKind::Main, [&app](const Args& args) { return diag_log(app, args); }),
      ipc::handler("state_get", ipc::RunKind::Main, [&app](const Args&) { return state_get(app); }),
      ipc::handler("state_set", ipc::RunKind::Main, [&app](const Args& args) { return state_set(app, args); }),
      ipc::handler("platform_target", ipc::RunKind::Main, [&app](const Args&) { return platform_target(app); }),
      ipc::handler("window_show", ipc::RunKind::Main,
                   [&app](const Args&) -> Outcome {
                     show_main_window(app.main_window, app.events);
                     return Json(nullptr);
                   }),
      ipc::handler("open_authorize", ipc::RunKind::Task,
                   [&app](const Args& args) { return open_page(app, args, check_authorize_url); }),
      ipc::handler("open_export_page", ipc::RunKind::Task,
                   [&app](const Args& args) { return open_page(app, args, check_export_page_url); }),
      ipc::handler("open_download", ipc::RunKind::Main,
                   [&app](const Args& args) { return open_page(app, args, check_download_url); }),
  };
}

}  // namespace qv::app
