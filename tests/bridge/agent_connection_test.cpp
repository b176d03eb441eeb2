// The window app's agent_connection and agent_disconnect commands.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/agent_connection.hpp"
#include "common/testing/temp_dir.hpp"
#include "platform/testing/fake_environment.hpp"
#include "state/state_file.hpp"
#include "support/oauth_double.hpp"

namespace qv::bridge {
namespace {

using testing::answer;

// Writes a real state file into a temporary config folder and counts the sessions built, so a test
// can tell a reused session from a new one.
class AgentConnection : public ::testing::Test {
 protected:
  AgentConnection() : env_(std::make_shared<platform::testing::FakeEnvironment>()) {
    env_->set("XDG_CONFIG_HOME", dir_.path().string());
    std::filesystem::create_directories(dir_.path() / build::app_identifier);
    // Wraps session_new to count its calls. The handlers and the direct session_for_origin calls
    // share this factory and `lent_`, so `made_` covers both routes.
    make_ = [this](const std::string& origin, const std::optional<std::string>& name) {
      ++made_;
      return session_new(origin, name, rig_.services());
    };
    registry_.emplace(inline_, inline_);
    registry_->add(connection_handlers(lent_, *env_, make_));
  }

  // Replaces the whole state file, so a test can change the pairing between two commands. The
  // default origin is the one the build accepts.
  void save(bool tools, std::string origin = testing::api_origin()) {
    Stored s;
    s.device = DeviceState{"t", std::move(origin), "dev-1", "Ada", "software"};
    s.agent_tools = tools;
    std::ofstream(dir_.path() / build::app_identifier / "state.json", std::ios::binary) << format_stored(s);
  }

  ipc::Outcome call(const char* name) {
    std::optional<ipc::Outcome> out;
    EXPECT_TRUE(registry_->invoke(name, Json::object(), [&](ipc::Outcome o) { out = std::move(o); }));
    // Works because the inline executor answers before invoke returns; with a threaded one `out`
    // could still be empty here.
    return std::move(*out);
  }

  qv::testing::TempDir dir_;
  std::shared_ptr<platform::testing::FakeEnvironment> env_;
  testing::SessionRig rig_;
  int made_ = 0;
  SessionFactory make_;
  Lent lent_;
  ipc::InlineExecutor inline_;
  std::optional<ipc::Registry> registry_;
};

TEST_F(AgentConnection, ToolsOffAnswersFalseWithoutASession) {
  save(false);
  EXPECT_EQ(*call("agent_connection"), (Json{{"signed_in", false}}));
  // With the tools off the answer comes from the state file alone, so no session is built.
  EXPECT_EQ(made_, 0);
}

TEST_F(AgentConnection, OneSessionPerOriginAndItsSignIn) {
  save(true);
  EXPECT_EQ(*call("agent_connection"), (Json{{"signed_in", false}}));
  // Gets the session the command above already made and left in `lent_`. Signing in on it is
  // therefore visible to the next command, and `made_` stays at 1.
  auto s = session_for_origin(lent_, *env_, make_);
  testing::sign_in_directly(*s, "at", "rt", s->now() + 3600);
  EXPECT_EQ(*call("agent_connection"), (Json{{"signed_in", true}}));
  EXPECT_EQ(made_, 1);
  save(true, "https://api.elsewhere.test");  // not the build's origin: no pairing
  EXPECT_EQ(session_for_origin(lent_, *env_, make_), nullptr);
}

TEST_F(AgentConnection, DisconnectRevokesThenForgets) {
  // Disconnecting is fine in any state: with no pairing, and with a pairing but no sign-in, it
  // succeeds and sends nothing.
  EXPECT_EQ(*call("agent_disconnect"), Json(nullptr)) << "no pairing";
  save(true);
  EXPECT_EQ(*call("agent_disconnect"), Json(nullptr)) << "no sign-in: nothing is sent";
  EXPECT_TRUE(rig_.oauth.transport->requests().empty());

  auto s = session_for_origin(lent_, *env_, make_);
  testing::sign_in_directly(*s, "at", "rt", s->now() + 3600);
  // Each request now fails to connect. The sign-in must survive this, because forgetting the
  // tokens before they are revoked would leave them valid with no way to retry from here.
  rig_.oauth.transport->set_handler([](const testing::SentRequest&) { return err(FailureWord("connect")); });
  auto failed = call("agent_disconnect");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "Quorel could not be reached, so this computer is still connected. Check the connection, then press "
            "Disconnect again.");
  EXPECT_EQ(*call("agent_connection"), (Json{{"signed_in", true}}));

  testing::OAuthDouble up;
  // Answers the revocation with 200 and passes other requests to a second double. With the
  // revocation confirmed, the sign-in is dropped and the connection reads false.
  rig_.oauth.transport->set_handler([&](const testing::SentRequest& r) {
    return r.url.find("/oauth/revoke") != std::string::npos ? TransportResult(answer(200)) : up.transport->get(r.url);
  });
  EXPECT_EQ(*call("agent_disconnect"), Json(nullptr));
  EXPECT_EQ(*call("agent_connection"), (Json{{"signed_in", false}}));
}

}  // namespace
}  // namespace qv::bridge
