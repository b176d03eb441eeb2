// A window app without a window: the shell's services over a temporary home,
// fakes for the clock, the opener and the window, and a dispatcher that runs
// every command inline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_channel/channel.hpp"
#include "app/app_commands.hpp"
#include "app/testing/fake_window.hpp"
#include "app/events.hpp"
#include "bridge/app_commands.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "ipc/ipc.hpp"
#include "platform/folders.hpp"
#include "platform/testing/fake_environment.hpp"
#include "platform/testing/fake_host_name.hpp"
#include "platform/testing/recording_opener.hpp"
#include "state/state_file.hpp"

namespace qv::app::testing {

using qv::testing::TempDir;

// The outcome of one call as the front end would see it: the JSON answer,
// or the failure text; `handled` false for a name that is not registered.
struct Call {
  bool handled = false;
  std::optional<nlohmann::json> answer;
  std::optional<std::string> failure;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture();

  Call invoke(std::string_view name, const nlohmann::json& args = nlohmann::json::object());

  std::filesystem::path config_dir() const { return home_.path() / "config" / "com.quorel.vidor"; }
  std::filesystem::path state_path() const { return config_dir() / "state.json"; }
  std::filesystem::path log_dir() const { return home_.path() / "state" / "com.quorel.vidor" / "logs"; }
  void write_state(std::string_view bytes);
  std::string read_state() const;
  // The files of the app data folder, by name.
  std::vector<std::string> config_files() const;

  TempDir home_;
  platform::testing::FakeEnvironment env_;
  platform::Folders folders_{env_};
  platform::testing::FakeHostName host_name_{"quorel-box.lan.example"};
  platform::testing::RecordingOpener opener_;
  qv::testing::FakeClock clock_{1'700'000'000};
  Events events_;
  StateFile state_{[this] { return folders_.app_data_dir(); }, clock_};
  FakeWindow window_;
  bool window_exists_ = true;
  AppServices services_{env_, folders_, host_name_, opener_, clock_, events_, state_,
                        [this]() -> WindowControl* { return window_exists_ ? &window_ : nullptr; }};
  agent_channel::Channel channel_;
  agent_channel::ConnectServices connect_services_{};
  agent_channel::ChannelServices channel_services_{channel_, clock_, &connect_services_};
  ipc::InlineExecutor inline_;
  ipc::Registry registry_{inline_, inline_};
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
};

// A paired record whose origin passes state_set's check.
DeviceState paired_device();
std::string api_origin();

}  // namespace qv::app::testing
