// Fakes for the update commands: an updater whose answers a test scripts,
// and a lifecycle that records the quit lock and the restart.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/update_commands.hpp"
#include "ipc/ipc.hpp"
#include "platform/testing/recording_opener.hpp"

namespace qv::app::testing {

struct UpdaterScript {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Result<std::optional<platform::Update>, std::string>> checks;
  Result<Bytes, std::string> download_result = Bytes{1, 2, 3};
  Status<std::string> verify_result = ok_unit;
  Status<std::string> install_result = ok_unit;
  std::optional<std::string> build_error;
  std::vector<std::string> calls;
  std::vector<platform::UpdaterSettings> settings;
  std::vector<Bytes> installed;
  bool hold_downloads = false;  // a download waits until released
  bool check_throws = false;
  int downloads_waiting = 0;

  void release_downloads() {
    std::lock_guard lock(m);
    hold_downloads = false;
    cv.notify_all();
  }
  void record(const std::string& call) {
    std::lock_guard lock(m);
    calls.push_back(call);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(m);
    return calls;
  }
  int count(const std::string& call) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

inline platform::Update update_of(const std::string& version) {
  return {version, "https://download.orbiline.test/quorel-desktop-" + version, "sig-" + version,
          nlohmann::json{{"version", version}, {"notes", "n"}}};
}

class ScriptedUpdater final : public platform::Updater {
 public:
  explicit ScriptedUpdater(UpdaterScript& s) : s_(s) {}
  Result<std::optional<platform::Update>, std::string> check() override {
    std::lock_guard lock(s_.m);
    s_.calls.push_back("check");
    if (s_.check_throws) throw std::runtime_error("the feed's answer could not be read");
    if (s_.checks.empty()) return std::optional<platform::Update>();
    auto next = s_.checks.front();
    if (s_.checks.size() > 1) s_.checks.pop_front();
    return next;
  }
  Result<Bytes, std::string> download(const platform::Update& update) override {
    std::unique_lock lock(s_.m);
    s_.calls.push_back("download " + update.version);
    ++s_.downloads_waiting;
    s_.cv.notify_all();
    s_.cv.wait(lock, [&] { return !s_.hold_downloads; });
    --s_.downloads_waiting;
    return s_.download_result;
  }
  Status<std::string> verify(const platform::Update& update, const Bytes&) override {
    std::lock_guard lock(s_.m);
    s_.calls.push_back("verify " + update.version);
    return s_.verify_result;
  }
  Status<std::string> install(const Bytes& bytes) override {
    std::lock_guard lock(s_.m);
    s_.calls.push_back("install");
    s_.installed.push_back(bytes);
    return s_.install_result;
  }

 private:
  UpdaterScript& s_;
};

class ScriptedUpdaterFactory final : public platform::UpdaterFactory {
 public:
  explicit ScriptedUpdaterFactory(UpdaterScript& s) : s_(s) {}
  Result<std::unique_ptr<platform::Updater>, std::string> build(platform::UpdaterSettings settings) override {
    std::lock_guard lock(s_.m);
    s_.settings.push_back(settings);
    if (s_.build_error) return err(*s_.build_error);
    return std::unique_ptr<platform::Updater>(std::make_unique<ScriptedUpdater>(s_));
  }

 private:
  UpdaterScript& s_;
};

class RecordingLifecycle final : public AppLifecycle {
 public:
  void emit_quit_lock() override { record("emit vidor-lock quit"); }
  void cleanup_before_exit() override { record("cleanup"); }
  std::string restart() override {
    record("restart");
    return "the restart was stopped by the test";
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  void record(const std::string& e) {
    std::lock_guard lock(m_);
    events_.push_back(e);
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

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
