// The bridge's hand-over of a sign-in approval to the running app: the
// bridge finds the channel through agent-channel.json in its own reading of
// the app data folder and posts /v1/connect over libcurl; the window takes
// the request with agent_connect_answer.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <future>

#include "agent_channel/server.hpp"
#include "bridge/bridge_context.hpp"
#include "bridge/signin/http_transport.hpp"
#include "build_settings.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "net/support/runtime.hpp"
#include "platform/testing/fake_data_key_protector.hpp"
#include "platform/testing/fake_environment.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"

namespace qv::agent_channel {
namespace {

// Gives the server two threads for work that may block, such as the lookup of the authorize
// address, apart from the threads that drive its sockets.
class Pool final : public ipc::Executor {
 public:
  void post(std::function<void()> work) override { asio::post(pool_, std::move(work)); }
  // Joining lets work already posted run to its end before the pool itself goes away.
  ~Pool() override { pool_.join(); }

 private:
  asio::thread_pool pool_{2};
};

TEST(BridgeHandOver, TheBridgesApprovalReachesTheWindowOverTheChannel) {
  qv::testing::TempDir roaming;
  // The server writes its discovery file in this folder. The bridge is given no path; it must
  // arrive at the same folder from its environment.
  const std::filesystem::path app_dir = roaming.path() / build::app_identifier;
  std::filesystem::create_directories(app_dir);

  Channel channel;
  net::testing::Runtime runtime{2};
  Pool blocking;
  platform::testing::FakeDataKeyProtector protector;
  SystemRandom random;
  qv::testing::FakeClock clock;
  platform::testing::FixedOutboundAddresses outbound;
  std::promise<nlohmann::json> connect_event;
  std::string looked_up;
  ChannelDeps deps{channel,
                   runtime.io,
                   blocking,
                   [&]() -> AppResult<std::filesystem::path> { return app_dir; },
                   protector,
                   random,
                   clock,
                   outbound,
                   [&](const std::string& event, const nlohmann::json& payload) {
                     // A promise takes one value, and a second set_value throws, so the test
                     // counts on a single agent-connect event.
                     if (event == "agent-connect") connect_event.set_value(payload);
                   },
                   {},
                   4242,
                   [&](const std::string& url) -> std::optional<LookupAnswer> {
                     // Stands in for the console. The redirect carries the request id in its
                     // query, and the server has to pull req_7 out of it for the window's event.
                     looked_up = url;
                     return LookupAnswer{302, "https://" + std::string(build::console_host) +
                                                  "/oauth/consent?oauth_request_id=req_7"};
                   },
                   build::console_host,
                   build::api_host,
                   {}};
  auto server = ChannelServer::start(deps, {});
  ASSERT_TRUE(server) << server.error();

  auto env = std::make_shared<platform::testing::FakeEnvironment>();
  // Both variables name the temporary folder, so whichever one the bridge builds its path from
  // leads to the agent-channel.json written above.
  env->set("XDG_CONFIG_HOME", roaming.path().string());
  env->set("HOME", roaming.path().string());
  bridge::ContextServices services;
  services.env = env;
  services.transport = bridge::curl_transport();
  bridge::BridgeContext ctx("https://" + std::string(build::api_host), std::nullopt, services);

  const std::string authorize = "https://" + std::string(build::console_host) +
                                "/oauth/authorize?client_id=a&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback";
  // The call returns only after the window has answered, so it runs on its own thread while this
  // one plays the window.
  auto handed = std::async(std::launch::async, [&] { return bridge::hand_approval_to_app(ctx, authorize, true); });
  auto future = connect_event.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  nlohmann::json event = future.get();
  EXPECT_EQ(event["oauth_request_id"], "req_7");
  EXPECT_EQ(event["turn_on_agent_tools"], true);
  EXPECT_EQ(event["client_name"], ctx.client_name);
  EXPECT_EQ(looked_up, authorize);

  ConnectServices connect;
  // Inline executors run the handler on the calling thread, which is why the answer can be checked
  // right after invoke, with no waiting.
  ipc::InlineExecutor inline_;
  ipc::Registry registry(inline_, inline_);
  registry.add(connect_handlers(channel, connect));
  std::optional<ipc::Outcome> answered;
  registry.invoke("agent_connect_answer", {{"id", event["id"]}, {"handed", true}},
                  [&](ipc::Outcome o) { answered = std::move(o); });
  ASSERT_TRUE(answered && *answered);
  // True needs the whole round: the request reached the channel, the window said handed, and the
  // reply came back to the bridge.
  EXPECT_TRUE(handed.get());
  (*server)->close();
}

}  // namespace
}  // namespace qv::agent_channel
