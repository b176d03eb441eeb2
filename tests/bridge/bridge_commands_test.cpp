/*
 * Checks how bridge errors turn into text, how memory token stores behave, and what the bridge
 * commands answer through a registry. The command table sends JSON arguments by command name, as a
 * caller of the registry would, and compares either the answer or the failure text. Missing or
 * mistyped arguments fail with a message naming the argument and the command, while well-formed
 * calls to the sending and most SSH commands fail with fixed texts saying that they need macOS or
 * Linux.
 */
#include <gtest/gtest.h>

#include "bridge/app_commands.hpp"
#include "bridge/signin/token_store.hpp"
#include "ipc/bridge_error.hpp"
#include "ipc/ipc.hpp"

namespace qv::bridge {
namespace {

using nlohmann::json;

TEST(BridgeError, TextForms) {
  // The text is the code, then the message, then the detail, joined by a colon and a space. An
  // empty part takes its separator with it, so this one is the bare code.
  EXPECT_EQ(bridge_error_text(bridge_error_str("obz_unreachable", "")), "obz_unreachable");
  EXPECT_EQ(bridge_error_text(bridge_error_str("sign_in_required",
                                               "Sign this computer's agent tools in to Quorel first, then try again.")),
            "sign_in_required: Sign this computer's agent tools in to Quorel first, then try again.");
  BridgeError with_detail = bridge_error("obz_unreachable", "Quorel could not be reached.");
  // The detail is appended as it is, even after a message ending in a full stop, which gives the
  // ".:" in the expected text.
  with_detail.detail = "timeout";
  EXPECT_EQ(bridge_error_text(with_detail), "obz_unreachable: Quorel could not be reached.: timeout");
  // The argument is only the start of the sentence; the function adds the rest. The escaped bytes
  // in the expected text are a UTF-8 em dash.
  BridgeError e = not_on_windows_yet_error("Sending a secret to a server");
  EXPECT_EQ(e.code, "not_on_windows_yet");
  EXPECT_EQ(e.message,
            "Sending a secret to a server is not in Quorel Vidor for Windows yet \xE2\x80\x94 use it from macOS or Linux "
            "for now.");
}

TEST(MemoryTokenStore, KeepsValuesPerStoreAndNeverFails) {
  ::testing::internal::CaptureStderr();
  auto a = memory_token_store();
  auto b = memory_token_store();
  std::string notice(memory_store_notice);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice + notice) << "one notice per store";
  EXPECT_EQ(a->kind(), "memory");
  // A missing key is a success with an empty optional, not an error.
  EXPECT_EQ(*a->get("refresh:o"), std::nullopt);
  EXPECT_TRUE(a->del("refresh:o")) << "deleting a missing key succeeds";
  ASSERT_TRUE(a->set("refresh:o", "r1"));
  // A second set replaces the first value, so the get below finds r2.
  ASSERT_TRUE(a->set("refresh:o", "r2"));
  EXPECT_EQ(*a->get("refresh:o"), "r2");
  EXPECT_EQ(*b->get("refresh:o"), std::nullopt) << "stores are separate";
  ASSERT_TRUE(token_store_delete(*a, "refresh:o"));
  EXPECT_EQ(*a->get("refresh:o"), std::nullopt);
}

const std::string ssh_stub = "Vidor SSH certificates in your terminal need Quorel Vidor on macOS or Linux.";
const std::string send_refused =
    "not_on_windows_yet: Sending a secret to a server is not in Quorel Vidor for Windows yet \xE2\x80\x94 use it from "
    "macOS or Linux for now.";

// A complete ask that parses: field may be null and login_id may be absent. The failing cases copy
// it and spoil one key, so each failure has a single cause.
json full_ask() {
  return {{"secret", "s"}, {"server", "srv"}, {"path", "/etc/app.env"}, {"var", "TOKEN"}, {"session", "sess"},
          {"allow_agent_days", 30}, {"field", nullptr}};
}

TEST(BridgeCommandsTable, AnswersAndFailures) {
  ipc::InlineExecutor inline_;
  ipc::Registry registry(inline_, inline_);
  registry.add(handlers());
  json ask_without_secret = full_ask();
  ask_without_secret.erase("secret");
  json ask_bad_days = full_ask();
  ask_bad_days["allow_agent_days"] = -3;
  struct Case {
    const char* what;
    const char* name;
    json args;
    // An empty optional means that no answer is expected, whereas json(nullptr) is an answer whose
    // value is null, as for ssh_terminal_session with 0 seconds.
    std::optional<json> answer;
    std::optional<std::string> failure;
  } cases[] = {
      {"send, no login_id", "secret_send_to_server", {{"ask", full_ask()}}, {}, send_refused},
      {"send without ask", "secret_send_to_server", json::object(), {},
       "invalid args `ask` for command `secret_send_to_server`: command secret_send_to_server missing required key ask"},
      {"send without secret", "secret_send_to_server", {{"ask", ask_without_secret}}, {},
       "invalid args `ask` for command `secret_send_to_server`: missing field `secret`"},
      {"send with negative days", "secret_send_to_server", {{"ask", ask_bad_days}}, {},
       "invalid args `ask` for command `secret_send_to_server`: invalid value: integer `-3`, expected u64"},
      {"session null, 0 s", "ssh_terminal_session", {{"session", nullptr}, {"seconds", 0}}, json(nullptr), {}},
      {"session without seconds", "ssh_terminal_session", {{"session", "s"}}, {},
       "invalid args `seconds` for command `ssh_terminal_session`: command ssh_terminal_session missing required key "
       "seconds"},
      {"status", "ssh_terminal_status", json::object(),
       json{{"line", nullptr}, {"managed", json::array()}, {"on", false}, {"servers", json::array()},
            {"unsupported", true}},
       {}},
      {"servers", "ssh_servers", {{"session", "s"}}, {}, ssh_stub},
      {"servers without session", "ssh_servers", json::object(), {},
       "invalid args `session` for command `ssh_servers`: command ssh_servers missing required key session"},
      {"terminal set", "ssh_terminal_set", {{"on", true}, {"session", "s"}}, {}, ssh_stub},
      {"trust, mode and pasted left out", "ssh_host_trust", {{"itemId", "i"}, {"action", "trust"}, {"session", "s"}},
       {}, ssh_stub},
      {"trust, pasted text", "ssh_host_trust",
       {{"itemId", "i"}, {"action", "trust"}, {"session", "s"}, {"mode", "paste"}, {"pasted", "ssh-ed25519 AAAA"}}, {},
       ssh_stub},
      {"trust, pasted flag", "ssh_host_trust",
       {{"itemId", "i"}, {"action", "trust"}, {"session", "s"}, {"mode", nullptr}, {"pasted", true}}, {}, ssh_stub},
      {"trust, pasted a number", "ssh_host_trust",
       {{"itemId", "i"}, {"action", "trust"}, {"session", "s"}, {"pasted", 4}}, {},
       "invalid args `pasted` for command `ssh_host_trust`: invalid type: integer `4`, expected a string or a boolean"},
  };
  for (const auto& c : cases) {
    std::optional<json> answer;
    std::optional<std::string> failure;
    // invoke returns true for a known command even when its arguments are bad; that failure
    // arrives through the callback like any other.
    ASSERT_TRUE(registry.invoke(c.name, c.args, [&](ipc::Outcome o) {
      if (o) {
        answer = *o;
      } else {
        failure = o.error().text;
      }
    })) << c.what;
    // Both sides are compared for each case, so a command that answers where it should fail is
    // caught too.
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(failure, c.failure) << c.what;
  }
  // Both executors here are the same object, so the table cannot show where a command runs, and
  // its run kind is checked on its own.
  EXPECT_EQ(registry.kind_of("secret_send_to_server"), ipc::RunKind::Pool);
}

}  // namespace
}  // namespace qv::bridge
