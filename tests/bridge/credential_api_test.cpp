// Credential operations and the remote credential MCP client against a
// scripted transport.
#include <gtest/gtest.h>

#include <deque>

#include "bridge/credential_api.hpp"
#include "bridge/credential_methods.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/fake_random.hpp"
#include "bridge/signin/testing/fake_transport.hpp"

namespace qv::bridge {
namespace {

using testing::answer;
using testing::FakeTransport;
using testing::SentRequest;

// Runs the credential calls with no network and no real waiting, then checks the answer text, the
// requests sent, the pauses and the log. ApiRig wires fake services into one CredentialApi: its
// transport takes replies from script, so a test fills script before the first send, and its sleep
// moves the fake clock, so deadlines pass at once. The tests go from obz_request through the
// approval polling loop and the JSON-RPC client up to the named methods. The callbacks hold a
// pointer to the rig, so a rig must stay where it was built.
struct ApiRig {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  std::deque<TransportResult> script;  // answers in order; the last one repeats
  std::vector<std::string> log;
  std::vector<double> sleeps;
  int renewals = 0;
  int tokens = 0;
  std::optional<BridgeError> token_error;
  std::shared_ptr<CredentialApi> api;

  ApiRig() {
    // The handler reads script at each send, so a test may replace script between calls. With two
    // entries, a third request gets the second entry again. An empty script has no front to read,
    // so it fits only tests that send nothing.
    transport->set_handler([this](const SentRequest&) {
      TransportResult r = script.front();
      if (script.size() > 1) script.pop_front();
      return r;
    });
    CredentialApi::Services s;
    s.auth.origin = [] { return std::string("https://api.orbiline.test"); };
    // Each successful call gives a new token, tok-1 then tok-2. With token_error set the call
    // fails before a token is counted.
    s.auth.access_token = [this]() -> BridgeResult<std::string> {
      if (token_error) return err(*token_error);
      return "tok-" + std::to_string(++tokens);
    };
    s.auth.unauthorized = [this] { ++renewals; };
    s.transport = transport;
    // A pause is recorded in seconds and added to the fake clock. Without the advance, a loop that
    // waits for a deadline on this clock would not reach it.
    s.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(std::chrono::duration<double>(d).count());
      clock->advance(d);
    };
    // The signer ignores its first two arguments and uses the body length as the signature. Tests
    // look only at X-Quorel-Device: present means the request was signed, absent means it was not.
    s.signer = [](std::string_view, const std::string&, std::string_view body) -> std::optional<HeaderList> {
      return HeaderList{{"X-Quorel-Device", "dev-1"}, {"X-Quorel-Time", "1"}, {"X-Quorel-Signature", std::to_string(body.size())}};
    };
    s.random = std::make_shared<qv::testing::FakeRandom>();
    s.clock = clock;
    s.diag_log = [this](std::string_view line) { log.emplace_back(line); };
    api = std::make_shared<CredentialApi>(std::move(s));
  }
};

// Turns a result into one string so that a table can hold successes and failures alike: a success
// becomes its JSON text, a failure its code and message.
std::string outcome(const BridgeResult<Json>& r) { return r ? r->dump() : bridge_error_text(r.error()); }

// Shows which answers are sent again. A transport failure, 502 or 503 gets one more try, and so
// does a 401; 201, 403, 404, 409 and 429 end the call at once. After a 401 the retry for a failed
// answer is available again: connect, 401, 502, 200 makes four sends and two log lines.
TEST(ObzRequest, StatusSequences) {
  // The operation here equals the one the loop asks for; a reply naming another operation is
  // refused even with status 200.
  const Json ok = {{"operation", "browser_sign_in"}, {"password", "x"}};
  struct Case {
    const char* name;
    std::vector<TransportResult> script;
    std::size_t sends;
    std::string expected;
    // Counts retries after a transport failure, 502 or 503. Sending again after a 401 writes no
    // line, so 401 then 200 expects 0.
    std::size_t log_lines;
  };
  // After two transport failures the error names the last word, timeout, not connect. A detail
  // code from the server replaces the general one only when it is well formed: grant_expired is
  // taken, Bad-Code falls back to http_409. The line break inside the server's message is removed,
  // which gives lineone.
  const std::vector<Case> cases = {
      {"timeout then 200", {err(FailureWord("timeout")), answer(200, ok)}, 2, ok.dump(), 1},
      {"401 then 200", {answer(401), answer(200, ok)}, 2, ok.dump(), 0},
      {"401 then 401", {answer(401), answer(401)}, 2,
       "unauthorized: this computer's agent token is not valid for the credential resource; sign the agent tools in "
       "again",
       0},
      {"503 then 503", {answer(503), answer(503)}, 2, "obz_error: Orbiline failed to answer (503)", 1},
      {"connect, 401, 502, 200", {err(FailureWord("connect")), answer(401), answer(502), answer(200, ok)}, 4,
       ok.dump(), 2},
      {"two transport failures", {err(FailureWord("connect")), err(FailureWord("timeout"))}, 2,
       "obz_unreachable: Orbiline did not answer the release door within 15 s (timeout)", 1},
      {"201 is no success", {answer(201, ok)}, 1, "http_201: Orbiline refused the release", 0},
      {"429", {answer(429)}, 1, "rate_limited: Orbiline is limiting releases; try again shortly", 0},
      {"403", {answer(403)}, 1, "forbidden: Orbiline refused the release", 0},
      {"404", {answer(404)}, 1, "not_enabled: the credential release is not enabled on this Orbiline", 0},
      {"409 with a detail", {answer(409, Json{{"detail", {{"code", "grant_expired"}, {"message", "line\none"}}}})}, 1,
       "grant_expired: lineone", 0},
      {"409 with a bad detail code", {answer(409, Json{{"detail", {{"code", "Bad-Code"}, {"message", "m"}}}})}, 1,
       "http_409: Orbiline refused the release", 0},
      {"another operation", {answer(200, Json{{"operation", "other"}})}, 1,
       "unexpected_answer: Orbiline's release answer is for another operation", 0},
      {"not an object", {answer(200, Json::array())}, 1,
       "unexpected_answer: Orbiline's release answer is not a JSON object", 0},
      {"pending to a first call", {answer(200, Json{{"approval_pending", true}})}, 1,
       "unexpected_answer: Orbiline answered pending to a first call", 0},
  };
  for (const auto& c : cases) {
    // A new rig for each row, so that sends and log lines of one sequence do not count in the
    // next.
    ApiRig rig;
    rig.script.assign(c.script.begin(), c.script.end());
    // The final false says that the call carries no approval yet, which is why a pending reply is
    // an error in this table.
    auto r = obz_request(*rig.api, OperationKind::Release, Json{{"item_id", "it-1"}}, "browser_sign_in", false);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    auto sent = rig.transport->requests();
    // Stops the test on a wrong count, because the lines below read sent[0].
    ASSERT_EQ(sent.size(), c.sends) << c.name;
    EXPECT_EQ(rig.log.size(), c.log_lines) << c.name;
    for (const auto& s : sent) {
      EXPECT_EQ(s.url, "https://api.orbiline.test/mcp/credentials/release");
      EXPECT_EQ(s.timeout_s, 15u);
      // All sends of one call share one key, also after a 401, so the server can tell a repeat
      // from a new release.
      EXPECT_EQ(s.header("Idempotency-Key"), sent[0].header("Idempotency-Key")) << c.name;
      // The key comes last in the list, after the signature headers.
      EXPECT_EQ(s.headers.back().first, "Idempotency-Key");
      EXPECT_EQ(s.header("X-Quorel-Device"), "dev-1");
    }
    EXPECT_EQ(sent[0].header("Idempotency-Key")->size(), 32u);
  }
}

// The whole log line is compared, so an item, a body or a token that found its way into it would
// fail the test.
TEST(ObzRequest, RetryLogLineNamesWordAndKindOnly) {
  ApiRig rig;
  rig.script = {err(FailureWord("timeout")), answer(200, Json{{"operation", "o"}})};
  ASSERT_TRUE(obz_request(*rig.api, OperationKind::Release, Json::object(), "o", false));
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0], "obz timeout on release \u2014 retried once");
  // Exactly one pause, of one second, lies between the two sends.
  EXPECT_EQ(rig.sleeps, std::vector<double>{1.0});
}

// An execute reply is judged by its host, port and admitted fields. Ports 0 and 65536 lie just
// outside the valid range of 1 to 65535, the port "22" fails because it is text, and so does an
// admitted of "yes".
TEST(ObzRequest, ExecuteNeedsAUsableHostAndIsUnsigned) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"host", "h"}, {"port", 22}, {"admitted", true}}, true},
      {Json{{"host", "h"}, {"port", 0}, {"admitted", true}}, false},
      {Json{{"host", "h"}, {"port", 65536}, {"admitted", true}}, false},
      {Json{{"host", "h"}, {"port", "22"}, {"admitted", true}}, false},
      {Json{{"host", ""}, {"port", 22}, {"admitted", true}}, false},
      {Json{{"host", "h"}, {"port", 22}, {"admitted", "yes"}}, false},
  };
  for (const auto& [reply, good] : cases) {
    ApiRig rig;
    rig.script = {answer(200, reply)};
    auto r = obz_request(*rig.api, OperationKind::Execute, Json::object(), "", false);
    EXPECT_EQ(bool(r), good) << reply.dump();
    if (!good) {
      EXPECT_EQ(outcome(r), "unexpected_answer: Orbiline's execute answer has no usable host");
    }
    // Holds for good and bad rows alike: an execute request goes out without device headers, while
    // the releases in the first table carry them.
    EXPECT_FALSE(rig.transport->requests()[0].header("X-Quorel-Device"));
  }
}

// The answer is built anew from checked fields, not passed through. expires_at is kept as the text
// soon but dropped as the number 5. A display_number of 7 gives the "Tap 7" wording, null gives
// "Approve it", and 7.5 is refused, as is an empty approval_id.
TEST(Approvals, RequiredAnswersAreRebuilt) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"approval_required", true}, {"approval_id", "ap-1"}, {"display_number", 7}, {"expires_at", "soon"}},
       R"({"approval_id":"ap-1","approval_required":true,"display_number":7,"expires_at":"soon","instruction":"Tell the person: Tap 7 on your Quorel Authenticator. Then call the same tool again with the same arguments plus approval_id.","show":"Tap 7 on your Quorel Authenticator."})"},
      {Json{{"approval_required", true}, {"approval_id", "ap-1"}, {"display_number", nullptr}, {"expires_at", 5}},
       R"({"approval_id":"ap-1","approval_required":true,"display_number":null,"instruction":"Tell the person: Approve it on your Quorel Authenticator. Then call the same tool again with the same arguments plus approval_id.","show":"Approve it on your Quorel Authenticator."})"},
      {Json{{"approval_required", true}, {"approval_id", "ap-1"}, {"display_number", 7.5}},
       "unexpected_answer: Orbiline asked for approval with a display_number that is not a number"},
      {Json{{"approval_required", true}, {"approval_id", ""}},
       "unexpected_answer: Orbiline asked for approval without an approval_id"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(outcome(parse_approval_required(reply)), expected);
}

// The wait is held between 1 and 5 seconds: -3 and 0.2 rise to 1, 60 falls to 5, and 2.5 stays.
// Text such as soon gives 1. The lower bound keeps an odd reply from turning the polling into a
// loop without pauses.
TEST(Approvals, PendingRetryIsClamped) {
  const std::vector<std::pair<Json, double>> cases = {
      {Json(-3), 1}, {Json(0.2), 1}, {Json(60), 5}, {Json("soon"), 1}, {Json(2.5), 2.5}};
  for (const auto& [retry, expected] : cases) {
    Json p = approval_pending_object(Json{{"approval_pending", true}, {"retry_after_seconds", retry}});
    EXPECT_DOUBLE_EQ(p["retry_after_seconds"].get<double>(), expected) << retry.dump();
  }
}

// The one scripted reply repeats, so only the deadline can end the loop. Calls fall at 0, 5, 10
// and so on up to 90 seconds; the one at 90 is still sent, and its pending answer then ends the
// wait.
TEST(Approvals, PollingEndsAtTheDeadlineOnlyAfterAPendingAnswer) {
  ApiRig rig;
  rig.script = {answer(200, Json{{"approval_pending", true}, {"retry_after_seconds", 60}})};
  auto r = obz_request_with_approval(*rig.api, OperationKind::Release, Json{{"item_id", "i"}}, "o",
                                     std::string("ap-1"));
  EXPECT_EQ(outcome(r), "approval_timed_out: the person did not approve this use in time");
  // 5 s pauses until 90 s have passed: 18 pauses and 19 calls.
  EXPECT_EQ(rig.sleeps.size(), 18u);
  auto sent = rig.transport->requests();
  EXPECT_EQ(sent.size(), 19u);
  // A call that carries an approval gets 30 seconds instead of the 15 of a first call.
  EXPECT_EQ(sent[0].timeout_s, 30u);
  // The caller passes the approval id as a separate argument, and the call adds it to the body.
  EXPECT_EQ(sent[0].body->at("approval_id"), "ap-1");
  // Each poll is a call of its own with a new key, unlike a resend after a failure, which keeps
  // the key.
  EXPECT_NE(sent[0].header("Idempotency-Key"), sent[1].header("Idempotency-Key"));
}

// For this kind, with only secret_item_id in the body, a pending answer goes straight back to the
// caller. Polling would have fetched the repeating reply again until the deadline, so a single
// request shows that no polling took place.
TEST(Approvals, SecretToServerWithoutSessionIsSentOnce) {
  ApiRig rig;
  rig.script = {answer(200, Json{{"approval_pending", true}})};
  auto r = obz_request_with_approval(*rig.api, OperationKind::SecretToServer, Json{{"secret_item_id", "s"}},
                                     "secret_to_env_file", std::string("ap-1"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["approval_pending"], true);
  EXPECT_EQ(rig.transport->requests().size(), 1u);
}

// One CredentialApi numbers its JSON-RPC requests upwards across calls, so the first has id 1 and
// the second id 2.
TEST(RemoteMcp, RequestsCountUpAndCarryTheProtocolVersion) {
  ApiRig rig;
  rig.script = {answer(200, Json{{"result", {{"tools", Json::array()}}}})};
  // Without params the key must be missing from the body, not sent as null; the exact dump below
  // checks this.
  ASSERT_TRUE(credential_mcp_rpc(*rig.api, "tools/list", std::nullopt, false));
  // A null approval_id counts as no approval, so this call keeps the 15 second limit; the next
  // one, with a text id, gets 30.
  ASSERT_TRUE(credential_mcp_rpc(*rig.api, "tools/call",
                                 Json{{"name", "t"}, {"arguments", {{"approval_id", nullptr}}}}, false));
  ASSERT_TRUE(credential_mcp_rpc(*rig.api, "tools/call", Json{{"name", "t"}, {"arguments", {{"approval_id", "a"}}}},
                                 false));
  auto sent = rig.transport->requests();
  EXPECT_EQ(sent[0].body->dump(), R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(sent[1].body->at("id"), 2);
  EXPECT_EQ(sent[0].timeout_s, 15u);
  EXPECT_EQ(sent[1].timeout_s, 15u);
  EXPECT_EQ(sent[2].timeout_s, 30u);
  EXPECT_EQ(sent[0].header("MCP-Protocol-Version"), "2025-06-18");
  // The key belongs to the obz_request calls. These JSON-RPC calls go out without it, and without
  // device headers too.
  EXPECT_FALSE(sent[0].header("Idempotency-Key"));
  EXPECT_FALSE(sent[0].header("X-Quorel-Device"));
}

// Maps transport, HTTP and JSON-RPC failures to codes. When a reply carries both error and result,
// the error wins, and the line break is taken out of its message. A status without a meaning of
// its own becomes http_ and the number, as in http_500.
TEST(RemoteMcp, AnswerMapping) {
  const std::vector<std::pair<std::vector<TransportResult>, std::string>> cases = {
      {{answer(200, Json{{"error", {{"message", "bad\nthing"}}}, {"result", Json::object()}})},
       "remote_error: badthing"},
      {{answer(200, Json{{"jsonrpc", "2.0"}})}, "unexpected_answer: the credential MCP's answer carries no result"},
      {{answer(200)}, "unexpected_answer: the credential MCP's answer is not a JSON object"},
      {{answer(404)}, "not_enabled: the credential MCP is not enabled on this Orbiline"},
      {{answer(500)}, "http_500: Orbiline refused the call"},
      {{answer(401), answer(401)},
       "unauthorized: this computer's agent token is not valid for the credential resource; sign the agent tools in "
       "again"},
      {{err(FailureWord("connect"))}, "obz_unreachable: Orbiline did not answer (connect)"},
  };
  for (const auto& [script, expected] : cases) {
    ApiRig rig;
    rig.script.assign(script.begin(), script.end());
    EXPECT_EQ(outcome(credential_mcp_rpc(*rig.api, "tools/list", std::nullopt, false)), expected);
  }
}

// A failed tool arrives as HTTP 200 with isError set, so the code must come from its text. The
// text is trimmed and split at the colon: grant_missing is well formed and becomes the code, Bad
// Thing is not, so the whole text follows refused. Without any text, refused stands alone.
TEST(RemoteMcp, ToolErrorsBecomeCodes) {
  auto tool_error = [](Json content) {
    return answer(200, Json{{"result", {{"isError", true}, {"content", std::move(content)}}}});
  };
  const std::vector<std::pair<TransportResult, std::string>> cases = {
      {tool_error(Json::array({{{"type", "text"}, {"text", "  \n grant_missing: no grant covers it\n"}}})),
       "grant_missing: no grant covers it"},
      {tool_error(Json::array({{{"type", "text"}, {"text", "Bad Thing: x"}}})), "refused: Bad Thing: x"},
      {tool_error(Json::array()), "refused"},
      {answer(200, Json{{"result", {{"content", Json::array()}}}}),
       "unexpected_answer: the credential MCP's list_credentials answer carries no structured content"},
      {answer(200, Json{{"result", {{"structuredContent", {{"items", Json::array()}}}}}}), R"({"items":[]})"},
  };
  for (const auto& [reply, expected] : cases) {
    ApiRig rig;
    rig.script = {reply};
    // On success only the value of structuredContent comes back, without the result around it. A
    // result that lacks it is an error that names the tool.
    EXPECT_EQ(outcome(credential_mcp_call(*rig.api, "list_credentials", Json::object(), false)), expected);
  }
}

// The token is fetched before anything is sent, and its failure comes back with its own code and
// message rather than as unauthorized or obz_unreachable.
TEST(RemoteMcp, SignInRequiredPassesThroughWithoutARequest) {
  ApiRig rig;
  rig.token_error = bridge_error("sign_in_required", "later");
  EXPECT_EQ(outcome(credential_mcp_rpc(*rig.api, "tools/list", std::nullopt, false)), "sign_in_required: later");
  EXPECT_TRUE(rig.transport->requests().empty());
}

// The calls run while the table is being built. The scripted reply would satisfy a release for o,
// so a failure there comes from the argument check and not from the answer.
TEST(Methods, ArgumentChecksSendNothing) {
  ApiRig rig;
  rig.script = {answer(200, Json{{"operation", "o"}})};
  auto& api = *rig.api;
  // via may be left out, but an empty one is an error, since it was given and names no server.
  // Spaces alone count as missing, and an array handed to execute_body counts as having no
  // item_id.
  const std::vector<std::pair<BridgeResult<Json>, std::string>> cases = {
      {release_for_url(api, "it", "o", "", std::nullopt), "item_id and url are required"},
      {ssh_command_once(api, "it", "ls", std::string(""), std::nullopt), "item_id is required, and via names a server"},
      {secret_to_env_file(api, Json{{"secret_item_id", "   "}}, std::nullopt),
       "secret_item_id (or, for a secret named by its title, secret_title) is required"},
      {release_key_for_login(api, "it", "o", "h", std::nullopt, "", std::nullopt),
       "item_id, host and public_key are required"},
      {sign_digests(api, "it", "ECDSA_SHA_256", {}, "l", std::nullopt), "item_id and digests are required"},
      {execute_body(api, Json::array(), std::nullopt, false), "item_id is required"},
  };
  for (const auto& [r, message] : cases) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_arguments");
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_TRUE(rig.transport->requests().empty());
}

TEST(Methods, BodiesAreWhatTheServerExpects) {
  ApiRig rig;
  // One reply serves two calls: ssh_command_once needs host, port and admitted,
  // release_key_for_login needs the matching operation o.
  rig.script = {answer(200, Json{{"operation", "o"}, {"host", "h"}, {"port", 22}, {"admitted", true},
                                 {"result", {{"structuredContent", Json::object()}}}})};
  auto& api = *rig.api;
  ASSERT_TRUE(ssh_command_once(api, "it", "ls", std::nullopt, std::nullopt));
  ASSERT_TRUE(release_key_for_login(api, "it", "o", "h", std::nullopt, "ssh-ed25519 AAA", std::nullopt));
  // The reply is replaced because the next parsers look for something else: here the operation
  // name, below it the structuredContent.
  rig.script = {answer(200, Json{{"operation", "secret_to_env_file"}})};
  ASSERT_TRUE(secret_to_env_file(api, Json{{"secret_title", "db"}}, std::nullopt));
  rig.script = {answer(200, Json{{"result", {{"structuredContent", Json::object()}}}})};
  ASSERT_TRUE(describe_credential_login(api, "it", std::nullopt));
  auto sent = rig.transport->requests();
  // The whole body is compared, which also shows that an absent via and an absent approval add no
  // keys.
  EXPECT_EQ(sent[0].body->dump(), R"({"command":"ls","executor":"ssh_command","item_id":"it"})");
  // The caller passes no field; the method adds it.
  EXPECT_EQ(sent[1].body->at("field"), "key");
  EXPECT_EQ(sent[1].url, "https://api.orbiline.test/mcp/credentials/release");
  EXPECT_EQ(sent[2].url, "https://api.orbiline.test/mcp/credentials/secret-to-server");
  EXPECT_EQ(sent[3].body->at("params"), (Json{{"arguments", {{"item_id", "it"}}}, {"name", "describe_credential"}}));
  EXPECT_EQ(sent[3].header("X-Quorel-Device"), "dev-1") << "describe_credential is device-signed";
}

// Signatures are matched to digests by position. Letter case is ignored, and the answer repeats
// the digest as it was asked for: AA comes back as aa. Swapped digests, an empty signature and a
// missing one are refused, so a signature is not paired with the wrong digest. Fields the server
// left out become null.
TEST(Methods, SignAnswersMatchTheDigestsInOrder) {
  const std::vector<std::string> digests = {"aa", "bb"};
  auto sig = [](const char* d, const char* s) { return Json{{"digest", d}, {"signature", s}}; };
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"signatures", {sig("AA", "AQ=="), sig("bb", "Ag==")}}, {"algorithm", "ECDSA_SHA_256"}},
       R"({"algorithm":"ECDSA_SHA_256","batch_id":null,"key_version":null,"label":null,"signatures":[{"digest":"aa","signature":"AQ=="},{"digest":"bb","signature":"Ag=="}]})"},
      {Json{{"signatures", {sig("bb", "AQ=="), sig("aa", "Ag==")}}},
       "unexpected_answer: Orbiline's sign answer is for another digest"},
      {Json{{"signatures", {sig("aa", ""), sig("bb", "Ag==")}}},
       "unexpected_answer: Orbiline's sign answer is for another digest"},
      {Json{{"signatures", {sig("aa", "AQ==")}}},
       "unexpected_answer: Orbiline's sign answer does not carry one signature per digest"},
  };
  for (const auto& [answer_value, expected] : cases)
    EXPECT_EQ(outcome(parse_sign_answer(answer_value, digests, false)), expected);
  // Pending is an answer only to a call that carries its approval.
  const Json pending = {{"approval_pending", true}, {"retry_after_seconds", 60}};
  EXPECT_EQ(outcome(parse_sign_answer(pending, digests, false)),
            "unexpected_answer: Orbiline answered pending to a first call");
  // With true as the last argument the same reply is accepted, and its wait of 60 is cut to 5.
  auto waited = parse_sign_answer(pending, digests, true);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, (Json{{"approval_pending", true}, {"retry_after_seconds", 5}}));
}

// Two pending answers come before the signatures, and the caller sees only the final result. The
// first pause takes the 2 seconds asked for; the second falls back to 1 because the reply names no
// wait.
TEST(Methods, SignDigestsWaitsOutPendingAnswersOfAnApprovedCall) {
  ApiRig rig;
  auto tool = [](const Json& value) {
    return answer(200, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", Json::array()}, {"structuredContent", value}}}});
  };
  rig.script = {tool({{"approval_pending", true}, {"retry_after_seconds", 2}}), tool({{"approval_pending", true}}),
                tool({{"signatures", {{{"digest", "AA"}, {"signature", "AQ=="}}}}})};
  auto r = sign_digests(*rig.api, "it", "ECDSA_SHA_256", {"aa"}, "build", std::string("apr_1"));
  EXPECT_EQ(outcome(r), R"({"algorithm":null,"batch_id":null,"key_version":null,"label":null,"signatures":[{"digest":"aa","signature":"AQ=="}]})");
  EXPECT_EQ(rig.sleeps, (std::vector<double>{2, 1}));
  auto sent = rig.transport->requests();
  ASSERT_EQ(sent.size(), 3u);
  // The approval id travels among the tool's arguments, beside the label, and not directly in
  // params.
  EXPECT_EQ(sent[0].body->at("params"),
            (Json{{"arguments", {{"algorithm", "ECDSA_SHA_256"}, {"approval_id", "apr_1"}, {"digests", {"aa"}},
                                 {"item_id", "it"}, {"label", "build"}}},
                  {"name", "sign_digest"}}));
  EXPECT_EQ(sent[0].timeout_s, 30u) << "a call with its approval waits longer";
}

}  // namespace
}  // namespace qv::bridge
