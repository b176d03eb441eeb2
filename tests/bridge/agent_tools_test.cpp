// The agent-tools switch and what turning it off ends.
#include <gtest/gtest.h>

#include "bridge/agent_tools.hpp"
#include "bridge/signin/session.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/write_faults.hpp"
#include "support/oauth_double.hpp"

namespace qv::bridge {
namespace {

using json::Json;

// A memory store whose deletes can be made to fail.
class RefusingStore final : public TokenStore {
 public:
  Result<std::optional<std::string>, BridgeError> get(std::string_view key) override { return inner.get(key); }
  Status<BridgeError> set(std::string_view key, std::string_view value) override { return inner.set(key, value); }
  // Only deletes are gated. Reads and writes reach inner even while refuse is set, so a test can
  // still look at the entries after a refused delete.
  Status<BridgeError> del(std::string_view key) override {
    if (refuse) return err(bridge_error("keychain_error", "the key store is locked"));
    return inner.del(key);
  }
  std::string kind() const override { return "memory"; }

  MemoryTokenStore inner;
  bool refuse = false;
};

class AgentToolsSwitch : public ::testing::Test {
 protected:
  AgentToolsSwitch() {
    // The registry runs handlers on the calling thread through the inline executor, which is what
    // lets call() read the outcome as soon as invoke returns. The tests also read state_ and lent_
    // back afterwards, so the handlers have to work on these same objects.
    registry_.emplace(inline_, inline_);
    registry_->add(agent_tools_handlers({state_, lent_, [] { return std::string("/opt/quorel/quorel-desktop"); }}));
  }

  // Writes a whole new Stored each time, so an unpaired save also drops a device that an earlier
  // save had stored.
  void save(bool paired, bool tools) {
    Stored s;
    if (paired) s.device = DeviceState{"prod", testing::api_origin(), "dev-1", "Ada", "software_ksp"};
    s.agent_tools = tools;
    ASSERT_TRUE(state_.save_stored(s));
  }

  // Holds a window sign-in whose store keeps this origin's entries and
  // another origin's.
  void hold_sign_in() {
    auto services = rig_.services();
    // The session gets the fixture's own store_, so stored() looks into the very store the sign-in
    // deletes from.
    services.make_store = [this] { return std::shared_ptr<TokenStore>(store_); };
    auto session = session_new(testing::api_origin(), std::string("Ada"), services);
    // Two entries belong to the paired origin and one to another origin; only the first two may go
    // when the switch is turned off.
    for (const auto& key : {refresh_key(testing::api_origin()), client_key(testing::api_origin()),
                            refresh_key("https://api.elsewhere.test")})
      ASSERT_TRUE(store_->set(key, "v"));
    lent_.with_slot([&](std::optional<Lent::Slot>& slot) { slot = Lent::Slot{testing::api_origin(), session}; });
  }

  // A missing key is a successful get holding an empty optional, so value() unwraps the result and
  // has_value() tells whether the entry exists.
  bool stored(const std::string& key) { return store_->get(key).value().has_value(); }

  // The handler must answer before invoke returns, because out is dereferenced right after it.
  ipc::Outcome call(const char* name, const Json& args = Json::object()) {
    std::optional<ipc::Outcome> out;
    EXPECT_TRUE(registry_->invoke(name, args, [&](ipc::Outcome o) { out = std::move(o); }));
    return std::move(*out);
  }

  // Declaration order matters: state_ uses dir_ and clock_, and registry_ comes last so that it is
  // destroyed before the state, the slot and the executor its handlers were built with.
  qv::testing::TempDir dir_;
  qv::testing::FakeClock clock_{1'700'000'000};
  StateFile state_{[this]() -> AppResult<std::filesystem::path> { return dir_.path(); }, clock_};
  Lent lent_;
  testing::SessionRig rig_;
  std::shared_ptr<RefusingStore> store_ = std::make_shared<RefusingStore>();
  ipc::InlineExecutor inline_;
  std::optional<ipc::Registry> registry_;
};

TEST_F(AgentToolsSwitch, OnIsSavedAndAnswered) {
  save(true, false);
  auto on = call("agent_tools_set", {{"on", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (ipc::Json{{"on", true}, {"binary", "/opt/quorel/quorel-desktop"}, {"kept_in", "memory"}}));
  // The raw file text is compared, which pins the two-space indent and agent_tools as the last
  // key.
  EXPECT_TRUE(qv::testing::read_file(dir_ / "state.json").ends_with(",\n  \"agent_tools\": true\n}"));
  EXPECT_EQ(*call("agent_tools_get"), *on);
}

TEST_F(AgentToolsSwitch, WithoutAStateFileItIsOffAndAFailedSaveChangesNothing) {
  EXPECT_EQ(*call("agent_tools_get"),
            (ipc::Json{{"on", false}, {"binary", "/opt/quorel/quorel-desktop"}, {"kept_in", "memory"}}));
  {
    // The fault hits the rename, the step that would put state.json in place, so the failed call
    // must leave no file behind. It ends with this block, and the same call then succeeds.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::io_error));
    auto on = call("agent_tools_set", {{"on", true}});
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().text, "Input/output error (os error 5)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json"));
  ASSERT_TRUE(call("agent_tools_set", {{"on", true}}));
  // What a restarted app reads.
  StateFile again{[this]() -> AppResult<std::filesystem::path> { return dir_.path(); }, clock_};
  EXPECT_TRUE(again.load_stored().agent_tools);
}

TEST_F(AgentToolsSwitch, OffDeletesTheSignInsEntriesFromItsOwnStoreAndEndsIt) {
  save(true, true);
  hold_sign_in();
  ::testing::internal::CaptureStderr();
  auto off = call("agent_tools_set", {{"on", false}});
  // Making a memory store prints a notice to stderr, so empty output shows that the deletes went
  // through the session's existing store.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no new store is made";
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["on"], false);
  EXPECT_FALSE(stored(refresh_key(testing::api_origin())));
  EXPECT_FALSE(stored(client_key(testing::api_origin())));
  EXPECT_TRUE(stored(refresh_key("https://api.elsewhere.test"))) << "another origin's entry stays";
  EXPECT_FALSE(lent_.holds_session());
  EXPECT_FALSE(state_.load_stored().agent_tools);
  // Off is stored by leaving the key out, not by writing false.
  EXPECT_EQ(qv::testing::read_file(dir_ / "state.json").find("agent_tools"), std::string::npos);
}

// Deleting entries needs both a paired device and a held sign-in. With either one missing, the
// switch still goes off and a held session still ends, but the store is left alone.
TEST_F(AgentToolsSwitch, OffWithoutPairingOrSignInTouchesNoStore) {
  struct Case {
    const char* what;
    bool paired;
    bool signed_in;
  } cases[] = {{"unpaired, signed in", false, true}, {"paired, no sign-in held", true, false}};
  for (const auto& c : cases) {
    save(c.paired, true);
    if (c.signed_in) hold_sign_in();
    ::testing::internal::CaptureStderr();
    auto off = call("agent_tools_set", {{"on", false}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(off) << c.what;
    EXPECT_FALSE(state_.load_stored().agent_tools) << c.what;
    EXPECT_FALSE(lent_.holds_session()) << c.what;
    if (c.signed_in) {
      // Without a paired device the session is dropped while its refresh entry stays in the store.
      EXPECT_TRUE(stored(refresh_key(testing::api_origin()))) << c.what;
    }
  }
}

TEST_F(AgentToolsSwitch, AStoreThatRefusesKeepsTheSwitchAndTheSignIn) {
  save(true, true);
  hold_sign_in();
  store_->refuse = true;
  auto off = call("agent_tools_set", {{"on", false}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text, "keychain_error: the key store is locked");
  // A failed delete stops the command before it saves the switch or ends the session, so turning
  // it off can be tried again with everything still in place.
  EXPECT_TRUE(state_.load_stored().agent_tools);
  EXPECT_TRUE(lent_.holds_session());
}

}  // namespace
}  // namespace qv::bridge
