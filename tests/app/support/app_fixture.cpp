/*
 * Builds the environment the app tests share: home and XDG folders inside a temporary directory, a
 * web sink that collects events in emitted_, and three sets of handlers in one registry. Tests run
 * commands by name through invoke, while the state helpers work on the file itself, past the
 * StateFile object.
 */
#include "support/app_fixture.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <stdlib.h>

#include "build_settings.hpp"

namespace qv::app::testing {
namespace fs = std::filesystem;

AppFixture::AppFixture() {
  env_.set("HOME", home_.path().string());
  env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
  env_.set("XDG_STATE_HOME", (home_.path() / "state").string());
  env_.set("XDG_CACHE_HOME", (home_.path() / "cache").string());
  events_.set_web_sink([this](const std::string& event, const nlohmann::json& payload) {
    emitted_.emplace_back(event, payload);
  });
  registry_.add(handlers(services_));
  registry_.add(agent_channel::handlers(channel_services_));
  registry_.add(bridge::handlers());
}

Call AppFixture::invoke(std::string_view name, const nlohmann::json& args) {
  Call call;
  bool replied = false;
  // The callback writes to locals, so the answer has to come before invoke returns; the inline
  // executors see to that.
  call.handled = registry_.invoke(name, args, [&](ipc::Outcome outcome) {
    replied = true;
    if (outcome) {
      call.answer = *outcome;
    } else {
      call.failure = outcome.error().text;
    }
  });
  if (call.handled) {
    EXPECT_TRUE(replied) << name << " was handled but never answered";
  }
  return call;
}

void AppFixture::write_state(std::string_view bytes) {
  fs::create_directories(config_dir());
  std::ofstream(state_path(), std::ios::binary) << bytes;
}

std::string AppFixture::read_state() const {
  // A missing file reads as an empty string, the same as an empty one.
  std::ifstream in(state_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> AppFixture::config_files() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec a missing folder gives an empty list instead of an exception. Directory order is
  // unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(config_dir(), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string api_origin() { return fmt::format("https://{}", build::api_host); }

DeviceState paired_device() { return DeviceState{"prod", api_origin(), "dev-42", "Ada's laptop", "software_ksp"}; }

}  // namespace qv::app::testing
