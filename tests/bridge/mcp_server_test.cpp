// The MCP server: line handling, initialize, tools/list, tool calls,
// approvals, the stale-tool check and connect_quorel_vidor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/encoding.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/url.hpp"
#include "support/mcp_rig.hpp"

namespace qv::bridge {
namespace {

using testing::answer;
using testing::McpRig;

// Feeds JSON lines to the MCP server and compares the lines it writes, its error text, its calls
// to the remote vault and the browser addresses it opens. Many tests start an McpRig and send one
// line at a time; the reader and handover tests fill the whole input and call run, which serves it
// to its end. Host tools, environment values and the executable stamp are set before start. ping
// and pong serve as a probe: a ping answered with this exact pong shows that the server still
// works.
constexpr const char* ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
constexpr const char* pong = R"({"id":9,"jsonrpc":"2.0","result":{}})";
// The id is null, because a line that does not parse has no id to give back.
constexpr const char* parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// id is pasted in as JSON text, so null and [1] stand without extra quotes.
std::string invalid(const char* id) {
  return std::string(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)") + id + R"(,"jsonrpc":"2.0"})";
}

// Bad lines have three outcomes. Text that is not acceptable JSON is a parse error. JSON that is
// no valid request is an invalid request, with the id echoed for 7, 3 and [1] but null for 1.5,
// true and {}. A message without an id or without a method gets no reply.
TEST(McpLines, MalformedAndEdgeLines) {
  // Balanced, correct JSON, so its refusal comes from the nesting depth alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // An empty second value means no reply. A repeated id key is a parse error, as it leaves open
  // which id to answer. 9223372036854775808 is one above the largest signed 64-bit number and
  // still has to come back digit for digit. params must be an object even for ping, which needs
  // none. A missing tool name and an empty one give the same text, with ? in place of the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", ""},
      {"[]", invalid("null")},
      {"not json", parse_error},
      {"\xEF\xBB\xBF" + std::string(ping), parse_error},
      {deep, parse_error},
      {R"({"jsonrpc":"2.0","id":1})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", invalid("7")},
      {R"({"id":[1],"method":"ping"})", invalid("[1]")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", invalid("3")},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", parse_error},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\u00e9\ud83d\ude00","method":"ping"})",
       "{\"id\":\"\u00e9\U0001F600\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
       R"({"id":9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", R"({"id":-1,"jsonrpc":"2.0","result":{}})"},
      {std::string(ping) + "\r", pong},
      // A raw NUL does not end the line's JSON: the whole line is refused.
      {std::string(ping) + '\0' + ping, parse_error},
      {std::string(ping) + std::string(3, '\0'), parse_error},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":[]})",
       R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})",
       R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: ?"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":""}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: ?"},"id":5,"jsonrpc":"2.0"})"},
  };
  McpRig rig;
  rig.start();
  for (const auto& [line, expected] : cases) {
    auto out = rig.send(line);
    // Expects no line at all, which is not the same as an empty line.
    if (expected.empty())
      EXPECT_TRUE(out.empty()) << line;
    else
      EXPECT_EQ(out, std::vector<std::string>{expected}) << line;
    // The server keeps going after every case.
    EXPECT_EQ(rig.send(ping), std::vector<std::string>{pong});
  }
}

// A line over max_input_line costs one parse error, and reading goes on after its line feed. Bytes
// that are not UTF-8 end the reading instead: they get no reply, and the ping behind them is not
// served, so six lines give four answers.
TEST(McpLines, ReaderCapsLinesAndStopsAtInvalidUtf8) {
  McpRig rig;
  // The fourth line is a good ping behind max_input_line spaces. It is refused, so the limit
  // counts the raw line, leading blanks included.
  rig.input = std::string(ping) + "\n" + std::string(max_input_line + 10, 'a') + "\n" + ping + "\n" +
              std::string(max_input_line, ' ') + ping + "\n" + "\xff\xfe\n" + ping + "\n";
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), (std::vector<std::string>{pong, parse_error, pong, parse_error}));
}

// Two requests joined by a NUL make one line and one error; neither 51 nor 52 is answered.
TEST(McpLines, ANulByteInTheInputMakesTheWholeLineAParseError) {
  McpRig rig;
  // The NUL is added as a char, because a C string would end at a NUL inside the literal.
  rig.input = std::string(R"({"jsonrpc":"2.0","id":51,"method":"ping"})") + '\0' +
              R"({"jsonrpc":"2.0","id":52,"method":"ping"})" + "\n" + ping + "\n";
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), (std::vector<std::string>{parse_error, pong}));
}

// The end of the input closes the last line just as a line feed would.
TEST(McpLines, LastLineWithoutLineFeedIsServed) {
  McpRig rig;
  rig.input = std::string(ping) + "\n" + ping;
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), (std::vector<std::string>{pong, pong}));
}

// A known protocolVersion comes back as asked. An unknown one, a number or null gets 2025-06-18
// instead of an error.
TEST(McpInitialize, EchoesKnownVersionsOnly) {
  McpRig rig;
  rig.start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"}, {R"("2024-11-05")", "2024-11-05"},
      {R"("2099-01-01")", "2025-06-18"}, {"7", "2025-06-18"}, {"null", "2025-06-18"}};
  // asked is JSON text that brings its own quotes, so 7 and null can go in as a number and a null.
  for (const auto& [asked, expected] : cases) {
    Json r = rig.send_json(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + asked +
                           "}}");
    EXPECT_EQ(r["result"]["protocolVersion"], expected) << asked;
  }
  // params may be missing altogether, while the line table above refuses an array in their place.
  Json r = rig.send_json(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // listChanged announces the tools/list_changed notification, which the server sends after a
  // sign-in or when a listed tool has changed.
  EXPECT_EQ(r["result"]["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "quorel-vault");
  EXPECT_EQ(r["result"]["serverInfo"]["icons"][1]["src"],
            std::string("https://") + build::account_host + "/site/assets/vidor-icon-256.png");
  // Only one phrase is checked, so the rest of the wording can change without touching this test.
  EXPECT_NE(r["result"]["instructions"].get<std::string>().find("call it AT ONCE"), std::string::npos);
}

constexpr const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// Signed out, or signed in with the tools switched off, the agent sees the connect tool alone and
// the remote is not asked. The second half signs in first to show that the switch outweighs the
// sign-in.
TEST(McpToolsList, SignedOutOrToolsOffListsOnlyConnect) {
  McpRig rig;
  rig.start();
  Json r = rig.send_json(list);
  ASSERT_EQ(r["result"]["tools"].size(), 1u);
  EXPECT_EQ(r["result"]["tools"][0], connect_tool_definition());
  rig.sign_in();
  rig.tools_on = false;
  r = rig.send_json(list);
  EXPECT_EQ(r["result"]["tools"].size(), 1u);
  EXPECT_TRUE(rig.remote_calls.empty());
}

// The remote list is filtered: an entry needs a text name, and one named like the connect tool is
// dropped, so a remote tool cannot take its place. Of the four entries here one is left.
TEST(McpToolsList, SignedInListsTheRemoteTools) {
  McpRig rig;
  rig.remote = [](const Json&) {
    return Json{{"result",
                 {{"tools", Json::array({{{"name", "list_items"}, {"inputSchema", {{"type", "object"}}}},
                                         {{"name", "connect_quorel_vidor"}},
                                         {{"name", 5}},
                                         "junk"})}}}};
  };
  rig.start();
  rig.sign_in();
  Json r = rig.send_json(list);
  ASSERT_EQ(r["result"]["tools"].size(), 1u);
  EXPECT_EQ(r["result"]["tools"][0]["name"], "list_items");
  EXPECT_EQ(rig.remote_calls.at(0)["method"], "tools/list");
  EXPECT_FALSE(rig.remote_calls.at(0).contains("params"));

  // A remote failure gives the agent an empty list, neither an error nor the connect tool. The
  // error output names the code only; the remote's own text, down, is left out of that line.
  rig.remote = [](const Json&) { return Json{{"error", {{"message", "down"}}}}; };
  r = rig.send_json(list);
  EXPECT_EQ(r["result"]["tools"], Json::array());
  EXPECT_NE(rig.errors().find("quorel: the vault's tools were not listed (remote_error)\n"), std::string::npos);
}

// Pastes name and args in as they are, so args must be JSON text and name must need no escaping.
// This lets a test send arguments that are not an object.
std::string call(const std::string& name, const std::string& args, int id = 3) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

// A remote result is passed on unchanged, but the request is put right first: the arguments "x" go
// out as an empty object. Signed out, the agent gets a tool error that tells it what to call, not
// a JSON-RPC error.
TEST(McpToolsCall, ForwardedCallsPassResultsOn) {
  McpRig rig;
  rig.start();
  Json r = rig.send_json(call("list_items", "{}"));
  EXPECT_EQ(r["result"]["isError"], true);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r["result"]["content"][0]["text"].get<std::string>().rfind("sign_in_required: call connect_quorel_vidor now, without asking", 0), 0u);

  rig.sign_in();
  Json remote_result = {{"content", Json::array({{{"type", "text"}, {"text", "2 items"}}})}, {"isError", false}};
  rig.remote = [&](const Json&) { return Json{{"result", remote_result}}; };
  r = rig.send_json(call("list_items", R"("x")"));
  EXPECT_EQ(r["result"], remote_result);
  EXPECT_EQ(rig.remote_calls.back()["params"], (Json{{"arguments", Json::object()}, {"name", "list_items"}}));

  // A tool result must have content; structuredContent alone does not make up for it.
  rig.remote = [](const Json&) { return Json{{"result", {{"structuredContent", Json::object()}}}}; };
  r = rig.send_json(call("list_items", "{}"));
  EXPECT_EQ(r["result"]["content"][0]["text"], "unexpected_answer: the credential MCP's tool result has no content");
}

// Follows three approvals. A is replaced by B, from the same tool with the same arguments, and is
// withdrawn as superseded. C belongs to other arguments and leaves B alone. The call that carries
// B uses it up, so finish has only C to withdraw, as agent_ended.
TEST(McpApprovals, NewerApprovalOfTheSameCallWithdrawsTheOlder) {
  McpRig rig;
  rig.start();
  rig.sign_in();
  std::vector<std::string> ids = {"A", "B", "C"};
  std::size_t next = 0;
  rig.remote = [&](const Json& req) {
    // Withdrawals reach this same handler as tool calls. Answering them first keeps them from
    // taking an id from the list, which holds just three.
    if (req["params"]["name"] == "withdraw_approval")
      return Json{{"result", {{"content", Json::array()}, {"isError", false}}}};
    Json sc = {{"approval_required", true}, {"approval_id", ids[next++]}};
    return Json{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "approve"}}})}, {"structuredContent", sc}}}};
  };
  rig.send(call("use_login", R"({"item_id":"it-1"})"));
  rig.send(call("use_login", R"({"item_id":"it-1"})"));
  // The withdrawal is the last remote call, after the one that brought B, so A is given up only
  // once its successor exists.
  auto withdraw = rig.remote_calls.back();
  EXPECT_EQ(withdraw["params"], (Json{{"arguments", {{"approval_id", "A"}, {"reason", "superseded"}}},
                                      {"name", "withdraw_approval"}}));
  EXPECT_NE(rig.errors().find("quorel: approval A withdrawn (superseded)\n"), std::string::npos);
  // Other arguments are another call: nothing is superseded.
  std::size_t calls = rig.remote_calls.size();
  rig.send(call("use_login", R"({"item_id":"it-2"})"));
  EXPECT_EQ(rig.remote_calls.size(), calls + 1);
  // The call that uses B drops it; at the end only C is still pending.
  rig.remote = [](const Json& req) {
    // isError now reports that the withdrawal did not work. The server only logs this, and finish
    // still completes.
    if (req["params"]["name"] == "withdraw_approval")
      return Json{{"result", {{"content", Json::array()}, {"isError", true}}}};
    return Json{{"result", {{"content", Json::array()}}}};
  };
  rig.send(call("use_login", R"({"item_id":"it-1","approval_id":"B"})"));
  rig.server->finish();
  EXPECT_EQ(rig.remote_calls.back()["params"]["arguments"], (Json{{"approval_id", "C"}, {"reason", "agent_ended"}}));
  EXPECT_NE(rig.errors().find("quorel: approval C was not withdrawn (already answered or ended)\n"), std::string::npos);
  // B was settled by its use, so it must not turn up in any message.
  EXPECT_EQ(rig.errors().find("approval B"), std::string::npos);
}

// Before a call, once its copy of the list is older than 60 seconds, the server fetches the list
// again and compares the tool with what the agent was shown. A changed tool is refused instead of
// called, so arguments made for the old schema do not reach it.
TEST(McpStale, ChangedSchemaIsRefusedOnceTheCacheIsOld) {
  McpRig rig;
  rig.start();
  rig.sign_in();
  // The handler holds schema by reference, so changing this variable changes what the remote lists
  // from then on.
  Json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}}}};
  rig.remote = [&](const Json& req) {
    if (req["method"] == "tools/list") return Json{{"result", {{"tools", Json::array({{{"name", "t"}, {"inputSchema", schema}}})}}}};
    return Json{{"result", {{"content", Json::array()}}}};
  };
  // This listing is what the agent holds; later calls to t are compared with it.
  rig.send(list);
  // Key order is no change; a change is seen only after 60 s.
  schema = Json::parse(R"({"properties":{"b":{"type":"number"},"a":{"type":"string"}},"type":"object"})");
  // 61 seconds is just past the limit, so the call fetches the list again, finds the same schema
  // and goes through.
  rig.sessions.clock->advance(std::chrono::seconds(61));
  auto out = rig.send(call("t", "{}"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0])["result"]["content"], Json::array());
  // A real change, but the call just before has fetched the list, so it stays unseen until another
  // 61 seconds have passed.
  schema["required"] = {"a"};
  out = rig.send(call("t", "{}"));
  ASSERT_EQ(out.size(), 1u);  // the cache is fresh again
  rig.sessions.clock->advance(std::chrono::seconds(61));
  out = rig.send(call("t", "{}"));
  ASSERT_EQ(out.size(), 2u);
  // The notification comes before the refusal, so the agent already knows that the list has
  // changed when it reads the error.
  EXPECT_EQ(out[0], R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  Json r = Json::parse(out[1]);
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["content"][0]["text"].get<std::string>().rfind("tool_list_stale: ", 0), 0u);
  // A tool the agent never listed is not stale.
  out = rig.send(call("never_listed", "{}"));
  EXPECT_EQ(out.size(), 1u);
}

constexpr const char* connect = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"connect_quorel_vidor"}})";

std::string text_of(const Json& r) { return r["result"]["content"][0]["text"].get<std::string>(); }

// With the tools off and no app to reach, connect opens no browser. The second round shows that
// the first left nothing behind; an open sign-in would give another answer.
TEST(McpConnect, ToolsOffAndNoAppIsRefusedEachTime) {
  McpRig rig;
  rig.join_on_send = false;
  rig.start();
  rig.tools_on = false;
  for (int i = 0; i < 2; ++i) {
    Json r = rig.send_json(connect);
    EXPECT_EQ(text_of(r), "Agent tools are off on this computer. Open Quorel Vidor on this computer, then ask again.");
    EXPECT_EQ(r["result"]["isError"], true);
  }
  EXPECT_TRUE(rig.opener->urls().empty());
}

// Plays a whole sign-in. The first connect opens the address and answers at once, and the second
// finds the sign-in still open. The test then acts as the browser and calls the redirect address,
// after which the server announces its new tools and the next connect reports that it is signed
// in.
TEST(McpConnect, BrowserSignInThenToolsChange) {
  McpRig rig;
  // A send must not wait for the sign-in here, since that ends only after the callback the test
  // itself makes further down.
  rig.join_on_send = false;
  rig.start();
  Json r = rig.send_json(connect);
  ASSERT_EQ(rig.opener->urls().size(), 1u);
  std::string url = rig.opener->urls()[0];
  EXPECT_EQ(text_of(r), "Opened the Quorel sign-in in the person's browser (" + url +
                            "). Ask them to approve it; the vault's tools appear when it completes.");
  r = rig.send_json(connect);
  EXPECT_EQ(text_of(r), "A sign-in is already open in the person's browser \u2014 ask them to approve it there.");

  auto u = url::Url::parse(url);
  ASSERT_TRUE(u);
  std::string q = *u->query(), redirect, state;
  // Splits the query by hand. min turns a missing & into the end of the text: for a=1&b=2 the
  // pairs end at 3 and 7, and pos then becomes 8, which ends the loop.
  for (std::size_t pos = 0; pos < q.size();) {
    std::size_t amp = std::min(q.find('&', pos), q.size());
    std::string pair = q.substr(pos, amp - pos);
    std::string key = pair.substr(0, pair.find('=')), value = url::form_decode_component(pair.substr(pair.find('=') + 1));
    if (key == "redirect_uri") redirect = value;
    if (key == "state") state = value;
    pos = amp + 1;
  }
  // Goes through the curl transport to the address the server listens on, not through a scripted
  // reply. state is the value from the opened address, which ties the callback to this sign-in.
  auto a = curl_transport()->get(redirect + "?code=c1&state=" + state);
  ASSERT_TRUE(a);
  // Waits for the sign-in to end; without this the notification might not yet be in the output
  // read next.
  rig.join();
  EXPECT_EQ(rig.output().back(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  r = rig.send_json(connect);
  EXPECT_EQ(text_of(r), "Quorel Vidor's agent tools are already signed in on this computer.");
}

// connect reads the app's channel file and asks the app on that port to take the approval. What
// counts is handed in the reply, not the status: 500 with handed true is a success. With handed
// false, or a port given as text, the browser sign-in follows instead.
TEST(McpConnect, AppTakesTheApprovalOverItsChannel) {
  qv::testing::TempDir dir;
  std::filesystem::create_directories(dir / build::app_identifier);
  struct Case {
    std::string file;
    TransportResult reply;
    bool handed;
    // Requests expected on the app's channel; 0 when the file gives no usable port.
    std::size_t requests;
    // Rows that leave this out run with the agent tools on.
    bool tools_on = true;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"port":5555,"pid":1})", answer(200, Json{{"handed", true}}), true, 1},
      {R"({"port":5555})", answer(500, Json{{"handed", true}}), true, 1},
      {R"({"port":5555})", answer(200, Json{{"handed", false}}), false, 1},
      {R"({"port":"5555"})", answer(200, Json{{"handed", true}}), false, 0},
      // Agent tools off: the app is asked to turn them on with the approval.
      {R"({"port":5555})", answer(200, Json{{"handed", true}}), true, 1, false},
  };
  for (const auto& c : cases) {
    McpRig rig;
    rig.sessions.callback_wait = std::chrono::milliseconds(50);
    rig.join_on_send = false;
    rig.tools_on = c.tools_on;
    rig.env->set("XDG_CONFIG_HOME", dir.path().string());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the server starts. Each row overwrites the file of the row before.
    std::ofstream(dir / build::app_identifier / "agent-channel.json") << c.file;
    rig.channel->set_handler([&](const testing::SentRequest&) { return c.reply; });
    rig.start();
    Json r = rig.send_json(connect);
    auto sent = rig.channel->requests();
    ASSERT_EQ(sent.size(), c.requests) << c.file;
    if (c.requests) {
      EXPECT_EQ(sent[0].url, "http://127.0.0.1:5555/v1/connect");
      EXPECT_EQ(sent[0].timeout_s, 40u);
      EXPECT_EQ(sent[0].body->at("client_name"), "Quorel Vidor on Test PC");
      // With the tools on the key must be absent, and value then gives its null default, which
      // equals Json(). With the tools off it must be true.
      EXPECT_EQ(sent[0].body->value("turn_on_agent_tools", Json()), c.tools_on ? Json() : Json(true));
    }
    EXPECT_EQ(text_of(r).rfind(c.handed ? "Quorel Vidor opened its approval window" : "Opened the Quorel sign-in", 0),
              0u)
        << c.file;
    // Handing the approval to the app and opening the browser exclude each other.
    EXPECT_EQ(rig.opener->urls().size(), c.handed ? 0u : 1u);
    // Without a callback the short wait runs out at once.
    rig.join();
    // Checked for each row: the bridge itself waits for the callback, also when the app has taken
    // over the approval.
    EXPECT_NE(rig.errors().find("quorel: the sign-in did not complete (sign_in_timed_out)"), std::string::npos);
  }
}

// A host tool runs in the bridge, yet needs a sign-in like the remote ones. Its value comes back
// twice, as structuredContent and as the same JSON in text; a failure becomes its code and
// message.
TEST(McpHostTools, SignInBrowserNeedsASignInAndRunsOnItsOwnThread) {
  McpRig rig;
  rig.host->add_local_tool(LocalTool{Json{{"name", "local_tool"}, {"inputSchema", {{"type", "object"}}}},
                                     [](const Json& args) -> BridgeResult<Json> {
                                       if (args.contains("fail")) return err(bridge_error("cdp_not_configured", "no"));
                                       return Json{{"approval_required", true}, {"approval_id", "L1"}};
                                     }});
  rig.start();
  Json r = rig.send_json(call("local_tool", "{}"));
  EXPECT_EQ(text_of(r), "sign_in_required: call connect_quorel_vidor first \u2014 the person approves the sign-in.");
  rig.sign_in();
  r = rig.send_json(call("local_tool", "{}"));
  EXPECT_EQ(r["result"]["structuredContent"], (Json{{"approval_id", "L1"}, {"approval_required", true}}));
  EXPECT_EQ(text_of(r), R"({"approval_id":"L1","approval_required":true})");
  r = rig.send_json(call("local_tool", R"({"fail":1})"));
  EXPECT_EQ(text_of(r), "cdp_not_configured: no");
  // The host's own tools come last in the list.
  r = rig.send_json(list);
  EXPECT_EQ(r["result"]["tools"].back()["name"], "local_tool");
}


// The new process first says that the tools have changed, then answers the input handed to it, and
// only then reads its own. Another order would answer the client's later requests before its
// earlier ones.
TEST(McpHandover, TakesOverTheHandedInputFirst) {
  McpRig rig;
  // The space before and the line feed after the base64 text must not spoil the value.
  rig.process_env["QUOREL_BRIDGE_HANDOVER"] = " " + encoding::base64_encode(std::string(ping) + "\n") + "\n";
  // An array is no map of held tools, yet it does not stop the handover.
  rig.process_env["QUOREL_BRIDGE_HELD_TOOLS"] = "[]";
  rig.input = R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n";
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
                                                    pong, R"({"id":"after","jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(rig.errors(), "quorel: this bridge took over from the one it updated, on the same connection\n");
  EXPECT_TRUE(rig.process_env.empty()) << "both variables are removed";
}

// A value that cannot be decoded leads to an ordinary start, with no notification and no message.
TEST(McpHandover, BadValuesAreIgnoredSilently) {
  McpRig rig;
  rig.process_env["QUOREL_BRIDGE_HANDOVER"] = "not base64!";
  rig.input = std::string(ping) + "\n";
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), std::vector<std::string>{pong});
  EXPECT_EQ(rig.errors(), "");
}

// Held tools from the environment come without a fetched list, so the first call checks them at
// once, with no move of the clock. The held value for t differs from the listed tool's, which
// gives two lines: the notification and the answer to the call.
TEST(McpHandover, HeldToolsFromTheEnvironmentAreCheckedForStaleness) {
  McpRig rig;
  rig.sign_in();
  rig.process_env["QUOREL_BRIDGE_HELD_TOOLS"] = R"({"t":")" + std::string(64, '0') + R"("})";
  rig.remote = [](const Json& req) {
    if (req["method"] == "tools/list") return Json{{"result", {{"tools", Json::array({{{"name", "t"}}})}}}};
    return Json{{"result", {{"content", Json::array()}}}};
  };
  rig.input = call("t", "{}") + "\n";
  rig.start().run();
  ASSERT_EQ(rig.output().size(), 2u);
  EXPECT_EQ(rig.output()[0], R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

// The stamp is 100 and 5 at start, then 100 and 6, so the file counts as changed. The takeover
// fails and is not tried again: neither the blank line nor the second ping causes a third look.
TEST(McpHandover, ChangedExecutableIsTriedOnceAndTheServerKeepsServing) {
  McpRig rig;
  int looks = 0;
  rig.stamp = [&] { return std::optional<ExeStamp>(ExeStamp{100, ++looks == 1 ? 5 : 6}); };
  rig.input = std::string(ping) + "\n\n" + ping + "\n";
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(rig.output(), (std::vector<std::string>{pong, pong}));
  EXPECT_EQ(rig.errors(), "quorel: the updated bridge could not take over (unsupported); this one keeps serving\n");
  EXPECT_EQ(looks, 2) << "looked at start and before the first line only";
}

// A failed takeover must lose nothing. The step is given the input, the held tools and the
// approvals, and after its failure this server still answers both pings itself.
TEST(McpHandover, TheStepGetsTheUnansweredInputTheHeldToolsAndThePendingApprovals) {
  McpRig rig;
  rig.sign_in();
  int looks = 0;
  // The second look leaves the second field without a value, which counts as a change just as
  // another number would.
  rig.stamp = [&] { return std::optional<ExeStamp>(ExeStamp{100, ++looks == 1 ? std::optional<std::int64_t>(5) : std::nullopt}); };
  std::vector<HandoverInput> handed;
  rig.hand_over = [&](const HandoverInput& in) {
    handed.push_back(in);
    return HandoverFailure{"ArgumentListTooLong", "Argument list too long"};
  };
  const std::string held = R"({"t":")" + std::string(64, 'a') + R"("})";
  rig.process_env["QUOREL_BRIDGE_HELD_TOOLS"] = held;
  rig.process_env["QUOREL_BRIDGE_APPROVALS"] = R"([{"approval_id":"apr_1","call_key":"k1"},{"approval_id":"apr_2","call_key":"k2"}])";
  const std::string second = R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
  // The first line ends in \r\n to show that the handed text keeps its bytes as they came.
  rig.input = std::string(ping) + "\r\n" + second + "\n";
  rig.remote = [](const Json&) { return Json{{"result", {{"content", Json::array()}, {"isError", false}}}}; };
  EXPECT_EQ(rig.start().run(), 0);

  ASSERT_EQ(handed.size(), 1u) << "tried once, before the first line";
  EXPECT_EQ(handed[0].input, rig.input) << "the line as read, then everything read after it";
  EXPECT_EQ(handed[0].held_tools, held);
  EXPECT_EQ(handed[0].approvals, (std::vector<PendingApproval>{{"apr_1", "k1"}, {"apr_2", "k2"}}));
  EXPECT_EQ(rig.output(), (std::vector<std::string>{pong, R"({"id":"b","jsonrpc":"2.0","result":{}})"}));
  // The failed step leaves this bridge serving, and the approvals it took over are its own to withdraw.
  EXPECT_EQ(rig.errors(),
            "quorel: the updated bridge could not take over (ArgumentListTooLong); this one keeps serving\n"
            "quorel: approval apr_1 withdrawn (agent_ended)\n"
            "quorel: approval apr_2 withdrawn (agent_ended)\n");
}

// The check is put off while a host tool still owes its answer. The first ping is therefore served
// without a look at the stamp, and the takeover waits for the line that follows the end of the
// call.
TEST(McpHandover, NotTriedWhileAHostToolRuns) {
  McpRig rig;
  rig.sign_in();
  std::promise<void> release;
  // share gives a future that can be copied, so the lambda that holds it can be copied as well.
  std::shared_future<void> released = release.get_future().share();
  rig.host->add_local_tool(LocalTool{Json{{"name", "slow_tool"}, {"inputSchema", {{"type", "object"}}}},
                                     [released](const Json&) -> BridgeResult<Json> {
                                       released.wait();
                                       return Json::object();
                                     }});
  int looks = 0;
  // 5 at start and before the call, 6 from the third look on. A look at the first ping would
  // already see 6 and hand over too early.
  rig.stamp = [&] { return std::optional<ExeStamp>(ExeStamp{100, ++looks <= 2 ? 5 : 6}); };
  std::vector<std::string> handed;
  rig.hand_over = [&](const HandoverInput& in) {
    handed.push_back(in.input);
    return HandoverFailure{"unsupported", "no handover here"};
  };
  // The call and the first ping come in the first read; the padded second
  // ping needs another, by which time the call has ended.
  const std::string later = std::string(4000, ' ') + R"({"jsonrpc":"2.0","id":"later","method":"ping"})" + "\n";
  rig.input = call("slow_tool", "{}", 7) + "\n" + ping + "\n" + later;
  int reads = 0;
  // The tool is let go only at the second read, when the call and the first ping are both in. join
  // then waits for its end, so the later line finds no call running.
  rig.before_read = [&] {
    if (++reads == 2) {
      release.set_value();
      rig.join();
    }
  };
  EXPECT_EQ(rig.start().run(), 0);
  EXPECT_EQ(handed, std::vector<std::string>{later}) << "not at the ping while the call ran";
  EXPECT_EQ(looks, 3) << "at start, before the call, before the later ping";
}

// Writer and reader of the variables are tested against each other, so a change of format on one
// side alone fails here. This matters because a bridge hands them to its updated successor.
TEST(McpHandover, TheVariablesItSetsAreTheOnesAnUpdatedBridgeTakes) {
  // The call key holds the control character 0x1f to show that it comes through unchanged.
  HandoverInput in{std::string(ping) + "\n", R"({"t":"ab"})", {{"apr_9", "sign\x1f{}"}}};
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : handover_variables(in)) env[name] = value;
  auto taken = take_handover([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(taken.input, in.input);
  EXPECT_EQ(taken.held, (FingerprintMap{{"t", "ab"}}));
  EXPECT_EQ(taken.approvals, in.approvals);
  // Nothing held, nothing pending: only the input travels.
  EXPECT_EQ(handover_variables(HandoverInput{"x", "", {}}),
            (std::vector<std::pair<std::string, std::string>>{{"QUOREL_BRIDGE_HANDOVER", "eA=="}}));
  // Approvals in any other shape are ignored.
  for (const char* bad : {"{}", R"([{"approval_id":""}])", R"([{"approval_id":"a","call_key":"k","x":1}])", "[1]"}) {
    // Only the approvals variable is present. Each entry needs a non-empty approval_id and a
    // call_key and may have no further key; the third value fails on x alone.
    auto t = take_handover([&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "QUOREL_BRIDGE_APPROVALS" ? std::optional<std::string>(bad) : std::nullopt;
    });
    EXPECT_TRUE(t.approvals.empty()) << bad;
  }
  // This step takes nothing over; it returns a failure with this text.
  EXPECT_EQ(no_handover(in).message, "no handover here");
}

}  // namespace
}  // namespace qv::bridge
