// An updater whose answers a test scripts, and its factory.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/updater.hpp"

namespace qv::platform::testing {

// Holds the answers and the call log that the updater and its factory below share by reference, so
// one script can steer and observe several updaters and must outlive them. Each updater method
// locks the script's mutex, logs its call and returns the scripted answer. To stop a download
// midway, a test sets the hold flag, waits on the condition variable until the waiting count
// rises, and then releases it.
struct UpdaterScript {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Result<std::optional<Update>, std::string>> checks;
  Result<Bytes, std::string> download_result = Bytes{1, 2, 3};
  Status<std::string> verify_result = ok_unit;
  Status<std::string> install_result = ok_unit;
  std::optional<std::string> build_error;
  std::vector<std::string> calls;
  std::vector<UpdaterSettings> settings;
  std::vector<Bytes> installed;
  bool hold_downloads = false;  // a download waits until released
  bool check_throws = false;
  int downloads_waiting = 0;

  void release_downloads() {
    std::lock_guard lock(m);
    // The flag changes under the mutex, so a download about to wait cannot miss the wake-up.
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

inline Update update_of(const std::string& version) {
  return {version, "https://download.orbiline.test/quorel-desktop-" + version, "sig-" + version,
          nlohmann::json{{"version", version}, {"notes", "n"}}};
}

class ScriptedUpdater final : public Updater {
 public:
  explicit ScriptedUpdater(UpdaterScript& s) : s_(s) {}
  Result<std::optional<Update>, std::string> check() override {
    std::lock_guard lock(s_.m);
    s_.calls.push_back("check");
    if (s_.check_throws) throw std::runtime_error("the feed's answer could not be read");
    // With no scripted answers, a check succeeds and finds no update.
    if (s_.checks.empty()) return std::optional<Update>();
    auto next = s_.checks.front();
    // The last answer stays and repeats: with A and B queued, checks give A, B, B and so on.
    if (s_.checks.size() > 1) s_.checks.pop_front();
    return next;
  }
  Result<Bytes, std::string> download(const Update& update) override {
    std::unique_lock lock(s_.m);
    s_.calls.push_back("download " + update.version);
    ++s_.downloads_waiting;
    // Wakes a test waiting for the count to rise. The wait below then gives up the mutex, so the
    // test can look at the script and release the download.
    s_.cv.notify_all();
    // Returns at once when downloads are not held; the predicate also covers spurious wake-ups and
    // notifications sent by other downloads.
    s_.cv.wait(lock, [&] { return !s_.hold_downloads; });
    --s_.downloads_waiting;
    return s_.download_result;
  }
  Status<std::string> verify(const Update& update, const Bytes&) override {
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

class ScriptedUpdaterFactory final : public UpdaterFactory {
 public:
  explicit ScriptedUpdaterFactory(UpdaterScript& s) : s_(s) {}
  Result<std::unique_ptr<Updater>, std::string> build(UpdaterSettings settings) override {
    std::lock_guard lock(s_.m);
    // Settings are kept before the error check, so a failed build is recorded too.
    s_.settings.push_back(settings);
    if (s_.build_error) return err(*s_.build_error);
    return std::unique_ptr<Updater>(std::make_unique<ScriptedUpdater>(s_));
  }

 private:
  UpdaterScript& s_;
};

}  // namespace qv::platform::testing
