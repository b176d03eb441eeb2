#include "app/page_calls.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/app_config.hpp"

namespace qv::app {
namespace {

using Json = ipc::Json;

Json size_of(const platform::WindowGeometry& g) { return {{"width", g.width}, {"height", g.height}}; }
Json position_of(const platform::WindowGeometry& g) { return {{"x", g.x}, {"y", g.y}}; }

}  // namespace

ipc::Outcome answer_core_command(platform::Shell& shell, std::string_view name, const ipc::ArgJson&) {
  auto identity = package_identity();
  // Queries of the one window; every window flag the configuration fixes
  // answers as the configuration says.
  if (name == "core.app.version") return Json(identity.version);
  if (name == "core.app.name") return Json(identity.product_name);
  if (name == "core.app.identifier") return Json(identity.identifier);
  if (name == "core.app.supports_multiple_windows") return Json(false);
  if (name == "core.event.listen" || name == "core.event.unlisten") return Json(nullptr);
  if (name == "core.window.get_all_windows") return Json::array({"main"});
  if (name == "core.webview.get_all_webviews") return Json::array({"main"});
  if (name == "core.window.inner_size" || name == "core.webview.webview_size") return size_of(shell.inner_geometry());
  if (name == "core.window.outer_size") return size_of(shell.outer_geometry());
  if (name == "core.window.inner_position" || name == "core.webview.webview_position")
    return position_of(shell.inner_geometry());
  if (name == "core.window.outer_position") return position_of(shell.outer_geometry());
  if (name == "core.window.scale_factor") return Json(shell.scale_factor());
  if (name == "core.window.is_fullscreen") return Json(shell.is_fullscreen());
  if (name == "core.window.is_minimized") return Json(shell.is_minimized());
  if (name == "core.window.is_maximized") return Json(shell.is_maximized());
  if (name == "core.window.is_decorated") return Json(shell.is_decorated());
  if (name == "core.window.is_resizable") return Json(shell.is_resizable());
  if (name == "core.window.is_maximizable" || name == "core.window.is_minimizable" ||
      name == "core.window.is_closable" || name == "core.window.is_enabled")
    return Json(true);
  if (name == "core.window.is_always_on_top") return Json(false);
  if (name == "core.window.title") return Json(shell.title());
  if (name == "core.window.theme") return Json(shell.theme());
  if (name == "core.window.is_visible" || name == "core.window.is_focused") {
    auto answer = name == "core.window.is_visible" ? shell.is_visible() : shell.is_focused();
    if (!answer) return err(ipc::Failure(answer.error()));
    return Json(*answer);
  }
  if (name == "core.window.internal_toggle_maximize") {
    shell.toggle_maximize();
    return Json(nullptr);
  }
  if (name == "core.window.start_dragging") {
    auto done = shell.start_dragging();
    if (!done) return err(ipc::Failure(done.error()));
    return Json(nullptr);
  }
  return err(ipc::Failure(fmt::format("{} is not available in this window", name)));
}

void handle_page_call(PageCallDeps& deps, platform::PageCall call) {
  auto reply = call.reply;
  auto answer = [reply](ipc::Outcome outcome) {
    if (outcome)
      reply(true, std::move(*outcome));
    else
      reply(false, Json(outcome.error().text));
  };
  switch (window_permission(call.name)) {
    case Permission::Unknown:
      return answer(err(ipc::Failure(ipc::not_found_text(call.name))));
    case Permission::NotAllowed:
      return answer(err(ipc::Failure(not_allowed_text(call.name))));
    case Permission::Granted:
      break;
  }
  try {
    if (call.name.starts_with("core.")) return answer(answer_core_command(deps.shell, call.name, call.args));
    if (!deps.registry.invoke(call.name, call.args, answer)) answer(err(ipc::Failure(ipc::not_found_text(call.name))));
  } catch (const std::exception& e) {
    answer(err(ipc::Failure(e.what())));
  }
}

}  // namespace qv::app
