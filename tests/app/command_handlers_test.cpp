// Every module's list of handlers against the command manifest: each name
// is one of the manifest's and has one handler, its run kind is the
// manifest's, every command has a handler unless it is listed as not
// registered yet, and each body reads the argument the manifest names first.
#include "app/command_handlers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/testing/fake_clipboard.hpp"
#include "platform/testing/fake_data_key_protector.hpp"
#include "platform/testing/fake_key_store.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"
#include "common/testing/fake_random.hpp"
#include "support/app_fixture.hpp"
#include "support/update_fakes.hpp"
#include "vault/picked.hpp"

namespace qv::app::testing {
namespace {

std::set<std::string> unregistered_commands() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/support/unregistered_commands.txt");
  EXPECT_TRUE(in) << "tests/support/unregistered_commands.txt";
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

class CommandHandlers : public AppFixture {
 protected:
  std::vector<ipc::Handlers> lists() {
    return command_handlers({services_, channel_services_, agent_setup_, vault_, loopback_, lent_, env_, access_, updates_.services,
                             {state_, lent_, [] { return std::string("/opt/quorel/quorel-desktop"); }}});
  }

  bridge::Lent lent_;
  platform::testing::FakeDataKeyProtector protector_;
  platform::testing::FakeKeyStore keys_;
  qv::testing::FakeRandom random_;
  vault::Picked picked_{random_};
  platform::testing::FakeClipboard clipboard_;
  vault::VaultServices vault_{[this] { return folders_.app_data_dir(); },
                              protector_,
                              {&keys_},
                              state_,
                              random_,
                              clock_,
                              picked_,
                              "com.quorel.vidor",
                              [] { return std::uint64_t{0}; },
                              [this] { return folders_.app_data_dir(); },
                              [] { return std::vector<std::filesystem::path>{}; },
                              opener_,
                              clipboard_,
                              [](std::chrono::seconds, std::function<void()>) {}};
  asio::io_context io_;
  loopback::Loopback loopback_{io_};
  platform::testing::FixedOutboundAddresses outbound_;
  agent_access::AgentAccessServices access_{[this] { return folders_.app_data_dir(); }, protector_, random_, clock_,
                                            outbound_};
  CommandRig updates_;
  agent_channel::AgentSetupServices agent_setup_{folders_, clock_, opener_, [] { return std::string(); }, 1};
};

TEST_F(CommandHandlers, EveryModuleListMatchesTheManifest) {
  std::map<std::string, int> seen;
  for (const auto& list : lists()) {
    for (const auto& h : list) {
      ++seen[h.name];
      const ipc::CommandSpec* spec = ipc::find_command(h.name);
      ASSERT_NE(spec, nullptr) << h.name << " is not a command of the manifest";
      EXPECT_EQ(h.kind, spec->kind) << h.name << " runs elsewhere than the manifest says";
      EXPECT_TRUE(static_cast<bool>(h.body) != static_cast<bool>(h.async_body)) << h.name << " needs exactly one body";
    }
  }
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name << " has more than one handler";
  const auto later = unregistered_commands();
  for (const auto& spec : ipc::command_table()) {
    std::string name(spec.name);
    if (later.contains(name))
      EXPECT_FALSE(seen.contains(name)) << name << " has a handler now: remove it from unregistered_commands.txt";
    else
      EXPECT_TRUE(seen.contains(name)) << name << " has no handler";
  }
  for (const auto& name : later) EXPECT_NE(ipc::find_command(name), nullptr) << name << " is not in the manifest";
}

// With no arguments at all, a command whose first argument must be given
// fails on that argument's key, and with a value of the wrong kind there it
// fails on that key too: the body reads what the manifest says it takes.
TEST_F(CommandHandlers, EachBodyReadsTheManifestsFirstArgument) {
  ipc::Registry registry(inline_, inline_);
  for (auto& list : lists()) registry.add(std::move(list));
  int checked = 0;
  for (const auto& spec : ipc::command_table()) {
    if (!registry.registered(spec.name) || spec.args.empty()) continue;
    const ipc::ArgSpec& first = spec.args.front();
    if (first.optional || first.nullable) continue;
    std::string name(spec.name), key(first.key);
    auto missing = call(registry, name);
    EXPECT_EQ(failure_of(missing), ipc::invalid_args_text(key, name, fmt::format("command {} missing required key {}", name, key)));
    if (first.type == ipc::ArgType::Any) continue;
    // A value of a kind the argument never takes.
    nlohmann::json wrong = first.type == ipc::ArgType::Text ? nlohmann::json(true) : nlohmann::json("text");
    auto mistyped = call(registry, name, {{key, wrong}});
    EXPECT_TRUE(failure_of(mistyped).starts_with(fmt::format("invalid args `{}` for command `{}`: ", key, name)))
        << name << ": " << failure_of(mistyped);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace qv::app::testing
