// The update commands on one thread with the scripted updater and recording
// neighbours, and calls through a registry that wait for their answer.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/testing/recording_lifecycle.hpp"
#include "app/update_commands.hpp"
#include "ipc/ipc.hpp"
#include "platform/testing/recording_opener.hpp"
#include "platform/testing/scripted_updater.hpp"

namespace qv::app::testing {

using platform::testing::ScriptedUpdater;
using platform::testing::ScriptedUpdaterFactory;
using platform::testing::UpdaterScript;
using platform::testing::update_of;

// One call through the registry, waiting for its answer.
inline std::future<ipc::Outcome> start_call(ipc::Registry& registry, const std::string& name,
                                            const nlohmann::json& args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<ipc::Outcome>>();
  auto future = promise->get_future();
  bool handled = registry.invoke(name, args, [promise](ipc::Outcome o) { promise->set_value(std::move(o)); });
  if (!handled) promise->set_value(err(ipc::Failure("not handled")));
  return future;
}
inline ipc::Outcome call(ipc::Registry& registry, const std::string& name,
                         const nlohmann::json& args = nlohmann::json::object()) {
  return start_call(registry, name, args).get();
}
// The failure text of an outcome, or "" when it succeeded.
inline std::string failure_of(const ipc::Outcome& o) { return o ? std::string() : o.error().text; }

// The update commands registered on one thread with recording neighbours
// and, unless a test gives its own, the scripted updater.
struct CommandRig {
  using Root = std::function<AppResult<std::filesystem::path>()>;
  static AppResult<std::filesystem::path> no_root() { return std::filesystem::path("/nonexistent"); }

  explicit CommandRig(platform::UpdaterFactory* factory = nullptr, Root root = no_root)
      : services{factory ? *factory : scripted, opener, lifecycle, pending, inline_exec, "0.9.4",
                 "download.orbiline.test", std::move(root)} {
    registry.add(handlers(services));
  }
  ipc::Outcome operator()(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return call(registry, name, args);
  }

  ipc::InlineExecutor inline_exec;
  UpdaterScript script;
  ScriptedUpdaterFactory scripted{script};
  platform::testing::RecordingOpener opener;
  RecordingLifecycle lifecycle;
  Pending pending{inline_exec};
  UpdateServices services;
  ipc::Registry registry{inline_exec, inline_exec};
};

}  // namespace qv::app::testing
