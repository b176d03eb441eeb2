// The agent channel on a real socket, driven by a client written from the
// wire protocol (support/channel_client): framing, signatures and replay,
// releases, pairing.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <sys/resource.h>
#include <future>
#include <thread>

#include "agent_access/store.hpp"
#include "agent_channel/server.hpp"
#include "common/json.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/write_faults.hpp"
#include "net/support/runtime.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"
#include "support/app_folder.hpp"
#include "support/channel_client.hpp"
#include "support/fixtures.hpp"

// The request tables name only the fields that differ from a plain signed hello.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::agent_channel {
namespace {

using agent_access::AgentStore;
using agent_access::Pairing;
using nlohmann::json;
using testing::ChannelClient;
using testing::RawAnswer;
using testing::SignedRequest;
namespace fixture = agent_access::fixture;

// Shared by the stored pairing and by the test's client. Both sides compute their signatures from
// it, so they must hold the same 64 hex digits.
constexpr const char* secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* pairing_id = "pr-0123456789abcdef0123456789abcdef";

// Two threads let one piece of blocking work wait, for instance for a person's answer, while
// another still runs.
class PoolExecutor final : public ipc::Executor {
 public:
  void post(std::function<void()> work) override { asio::post(pool_, std::move(work)); }
  // Waits for posted work to finish. Fixture members are destroyed in reverse order, so the join
  // comes before the channel, clock and folder declared above the pool go away.
  ~PoolExecutor() override { pool_.join(); }

 private:
  asio::thread_pool pool_{2};
};

// What the server told the window.
class EventLog {
 public:
  // Called on server threads while the test thread waits or counts, hence the lock around the list
  // and the wake-up for waiters.
  void add(const std::string& name, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
    changed_.notify_all();
  }
  // The first event of that name, waiting up to two seconds for it.
  std::optional<json> wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The predicate scans the list from its start before any waiting, so an event logged earlier
    // is found at once, and asking twice gives the same event, as nothing is removed. On a timeout
    // found is still empty.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] {
      for (auto& [n, p] : events_)
        if (n == name) return found = p, true;
      return false;
    });
    return found;
  }
  // Counts what has arrived so far without waiting, so a test first waits for an event that marks
  // the right moment.
  int count(const std::string& name) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

// Adds secrets to the login and the server item. The API item gets none here, which the
// field_not_set case relies on.
std::vector<vault::LocalItem> items_with_secrets() {
  auto items = fixture::items();
  for (auto& item : items) {
    if (item.id == fixture::login_id)
      item.secrets = {{"password", "login-pw"}, {"totp", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}};
    if (item.id == fixture::server_id) item.secrets = {{"password", "db-pw"}};
  }
  return items;
}

class ChannelServerTest : public ::testing::Test {
 protected:
  // The folder, the store and the lock state are ready before the server starts, so the first
  // request of a test already finds a paired bridge, a grant and an unlocked vault.
  void SetUp() override {
    folder.seed_items(items_with_secrets());
    AgentStore store;
    store.grants.push_back(fixture::grant_g1());
    store.pairings.push_back(Pairing{pairing_id, "c1", "Test bridge", secret, fixture::now - 100, std::nullopt});
    write_store(store);
    // Short waits keep the timeout tests quick. Tests change deps.times again while the server
    // runs, so these are starting values; a test that must answer in time raises its own limit
    // first.
    deps.times.read = std::chrono::milliseconds(400);
    deps.times.unlock = std::chrono::milliseconds(300);
    deps.times.use_prompt = std::chrono::milliseconds(300);
    deps.times.pair_finish = std::chrono::milliseconds(300);
    set_lock_state(channel, clock, true, 3600);
    // An ASSERT failure here ends SetUp and skips the test body, leaving server null; TearDown
    // checks for that.
    auto started = ChannelServer::start(deps, {});
    ASSERT_TRUE(started) << started.error();
    server = *started;
    // The client is optional because the port is known only once the server has started.
    client.emplace(server->port());
  }
  void TearDown() override {
    // Closed before any member is destroyed, because the server's callbacks reach into events and
    // lookup through this.
    if (server) server->close();
  }

  // Replaces the whole store file and takes no lock, so a test calls it when no release is saving.
  // Code that changes the store alongside releases goes through change in ChannelConcurrencyTest.
  void write_store(const AgentStore& store) { folder.write_agent_plaintext(agent_access::agent_store_text(store)); }
  // Reads what is on disk under the lock that changes to the store take. A failed load is recorded
  // as a test failure and gives an empty store, so callers that index into it should assert first.
  AgentStore read_store() {
    std::lock_guard lock(agent_access::agent_access_lock());
    auto loaded = agent_access::load_agent_store(folder.protector, random, folder.path(), false);
    EXPECT_TRUE(loaded);
    return loaded ? loaded->store : AgentStore{};
  }

  // A zero timestamp means the fake clock's present time. Without this a default request would be
  // refused as stale.
  RawAnswer hello(SignedRequest r = {}) {
    if (r.timestamp == 0) r.timestamp = clock.unix_now();
    return client->signed_post(bridge, r);
  }
  // The empty nonce leaves the choice to the client, which reports it through the pointer; a test
  // needs it to check the signature on the answer.
  RawAnswer release(const json& ask, std::string* nonce = nullptr) {
    return client->signed_post(bridge, {"/v1/release", ask.dump(), "", clock.unix_now()}, nonce);
  }

  // Declaration order matters from here on: deps refers to the folder, random, clock, outbound,
  // channel, runtime and blocking, so all of these must be declared above it.
  fixture::AppFolder folder;
  // Time stands still unless a test advances it, so stamps in the store can be compared for
  // equality and signed requests do not age during a slow run.
  qv::testing::FakeClock clock{static_cast<std::int64_t>(fixture::now)};
  SystemRandom random;
  platform::testing::FixedOutboundAddresses outbound;
  Channel channel;
  net::testing::Runtime runtime{2};
  PoolExecutor blocking;
  EventLog events;
  // The server is driven through these. The window is replaced by the event log, and showing the
  // window is logged as an event named shown.
  ChannelDeps deps{channel,
                   runtime.io,
                   blocking,
                   [this]() -> AppResult<std::filesystem::path> { return folder.path(); },
                   folder.protector,
                   random,
                   clock,
                   outbound,
                   [this](const std::string& e, const json& p) { events.add(e, p); },
                   [this] { events.add("shown", nullptr); },
                   4242,
                   [this](const std::string& url) { return lookup(url); },
                   "console.example.test",
                   "api.example.test",
                   {}};
  // Reached through a lambda that reads the member at each call, so a derived fixture can replace
  // it after the server has started. By default a lookup finds nothing.
  std::function<std::optional<LookupAnswer>(const std::string&)> lookup = [](const std::string&) {
    return std::optional<LookupAnswer>();
  };
  std::shared_ptr<ChannelServer> server;
  std::optional<ChannelClient> client;
  // The client's view of the pairing, an id and a secret, which is a different type from the
  // stored Pairing of agent_access.
  testing::Pairing bridge{pairing_id, secret};
};

// A body that is not JSON, or has no code, gives an empty string instead of an exception, so a
// successful answer compares equal to "".
std::string code_of(const RawAnswer& a) {
  auto body = json::parse(a.body, nullptr, false);
  return body.is_object() && body.contains("code") ? body["code"].get<std::string>() : "";
}

// The text is compared byte for byte, so key order and the absence of spaces count. The port is
// the one the system assigned, also published in the channel.
TEST_F(ChannelServerTest, WritesTheDiscoveryFileWithItsPort) {
  EXPECT_EQ(folder.read("agent-channel.json"),
            "{\"pid\":4242,\"port\":" + std::to_string(server->port()) + ",\"v\":1}");
  EXPECT_EQ(channel.port().load(), server->port());
}

struct FramingCase {
  const char* name;
  // A function and not a ready string, because the table is built before any server exists and the
  // Host line needs the port of the running one.
  std::string (*bytes)(const ChannelClient&);
  int status;
  const char* code;
};

std::string with_head(const ChannelClient& c, const std::string& headers, const std::string& body = "{}",
                      const std::string& line = "POST /v1/hello HTTP/1.1") {
  (void)c;
  // Each header passed in must bring its own line end; the extra one added here is the empty line
  // that closes the head. Leaving an end out would test another fault than the one named.
  return line + "\r\n" + headers + "\r\n" + body;
}
std::string host(const ChannelClient& c) { return "Host: 127.0.0.1:" + std::to_string(c.port()) + "\r\n"; }
// The default length of 2 fits the default body "{}". Cases about the length pass another text and
// mostly an empty body, so the refusal must come from the header itself.
std::string json_head(const ChannelClient& c, const std::string& length = "2") {
  return host(c) + "Content-Type: application/json\r\nContent-Length: " + length + "\r\n";
}

// Each row breaks a single rule, except where the order of the checks is the point. Lengths show
// two kinds of refusal: 65537 is a number one above the limit and gives 413, while
// 18446744073709551616, which is 2 to the power 64, does not fit in 64 bits and gives 400.
const FramingCase framing_cases[] = {
    {"origin", [](const ChannelClient& c) { return with_head(c, "Origin: https://evil.example\r\n" + json_head(c)); },
     403, "browser_refused"},
    {"sec_fetch_mixed_case",
     [](const ChannelClient& c) { return with_head(c, "Sec-FETCH-Site: none\r\n" + json_head(c)); }, 403,
     "browser_refused"},
    {"browser_before_method",
     [](const ChannelClient& c) {
       // Breaks two rules at once. The 403 shows that browser headers are looked at before the
       // method, which alone would give 405.
       return with_head(c, "Origin: x\r\n" + json_head(c), "{}", "GET /v1/hello HTTP/1.1");
     },
     403, "browser_refused"},
    {"host_localhost",
     [](const ChannelClient& c) {
       // The Host must be the numeric loopback address with the port. A name is refused even when
       // it leads to the same socket.
       return with_head(c, "Host: localhost:" + std::to_string(c.port()) +
                               "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n");
     },
     403, "host_refused"},
    {"host_without_port",
     [](const ChannelClient& c) {
       return with_head(c, "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n");
     },
     403, "host_refused"},
    {"no_host",
     [](const ChannelClient& c) { return with_head(c, "Content-Type: application/json\r\nContent-Length: 2\r\n"); },
     403, "host_refused"},
    {"transfer_encoding",
     [](const ChannelClient& c) { return with_head(c, json_head(c) + "Transfer-Encoding: chunked\r\n"); }, 400,
     "bad_request"},
    {"get", [](const ChannelClient& c) { return with_head(c, json_head(c), "{}", "GET /v1/hello HTTP/1.1"); }, 405,
     "method_not_allowed"},
    {"lower_case_post",
     [](const ChannelClient& c) { return with_head(c, json_head(c), "{}", "post /v1/hello HTTP/1.1"); }, 405,
     "method_not_allowed"},
    {"text_plain",
     [](const ChannelClient& c) { return with_head(c, host(c) + "Content-Type: text/plain\r\nContent-Length: 2\r\n"); },
     400, "bad_request"},
    {"no_content_type", [](const ChannelClient& c) { return with_head(c, host(c) + "Content-Length: 2\r\n"); }, 400,
     "bad_request"},
    {"no_content_length",
     [](const ChannelClient& c) { return with_head(c, host(c) + "Content-Type: application/json\r\n", ""); }, 400,
     "bad_request"},
    {"negative_length", [](const ChannelClient& c) { return with_head(c, json_head(c, "-1"), ""); }, 400,
     "bad_request"},
    {"lone_sign_length", [](const ChannelClient& c) { return with_head(c, json_head(c, "+"), ""); }, 400,
     "bad_request"},
    {"hex_length", [](const ChannelClient& c) { return with_head(c, json_head(c, "0x10"), ""); }, 400,
     "bad_request"},
    {"length_past_64_bits",
     [](const ChannelClient& c) { return with_head(c, json_head(c, "18446744073709551616"), ""); }, 400,
     "bad_request"},
    {"length_65537", [](const ChannelClient& c) { return with_head(c, json_head(c, "65537"), ""); }, 413,
     "too_large"},
    {"two_spaces",
     [](const ChannelClient& c) { return with_head(c, json_head(c), "{}", "POST  /v1/hello HTTP/1.1"); }, 400,
     "bad_request"},
    {"http_1_0",
     [](const ChannelClient& c) { return with_head(c, json_head(c), "{}", "POST /v1/hello HTTP/1.0"); }, 400,
     "bad_request"},
    {"path_without_slash",
     [](const ChannelClient& c) { return with_head(c, json_head(c), "{}", "POST v1/hello HTTP/1.1"); }, 400,
     "bad_request"},
    {"header_without_colon", [](const ChannelClient& c) { return with_head(c, json_head(c) + "Broken\r\n"); }, 400,
     "bad_request"},
    {"invalid_utf8_head", [](const ChannelClient& c) { return with_head(c, json_head(c) + "X-A: \xff\r\n"); }, 400,
     "bad_request"},
    {"body_longer_than_length", [](const ChannelClient& c) { return with_head(c, json_head(c), "{}  "); }, 400,
     "bad_request"},
    {"head_of_20000_bytes",
     [](const ChannelClient& c) { return "POST /v1/hello HTTP/1.1\r\n" + host(c) + "X-Pad: " + std::string(20000, 'a'); },
     413, "too_large"},
    {"unknown_door", [](const ChannelClient& c) { return c.post_bytes("/v1/Hello", "{}"); }, 404, "not_found"},
    {"query_is_another_door", [](const ChannelClient& c) { return c.post_bytes("/v1/hello?x=1", "{}"); }, 404,
     "not_found"},
};

TEST_F(ChannelServerTest, RefusesWhatABridgeWouldNotSend) {
  for (const auto& c : framing_cases) {
    SCOPED_TRACE(c.name);
    // The bytes go out exactly as built, since an ordinary client would correct or reject many of
    // these requests before sending them.
    auto answer = testing::exchange_bytes(client->port(), c.bytes(*client));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(code_of(*answer), c.code);
    // None of these requests has proved a pairing, so the refusal carries no signature.
    EXPECT_FALSE(answer->headers.contains("x-quorel-signature"));
    // A 404 comes from the route table after the framing rules have passed, and has its own
    // message; the framing refusals share one text and differ in their code.
    if (c.status != 404) {
      EXPECT_EQ(answer->body, std::string("{\"code\":\"") + c.code +
                                  "\",\"message\":\"This channel answers Quorel's credential bridge only.\"}");
    }
  }
}

// Compares the whole answer, header order included. The body {"code":"not_found","message":"No
// such door."} is 46 bytes long, which the length line must match.
TEST_F(ChannelServerTest, AnswerFramingIsExact) {
  auto a = client->post("/v1/nowhere", "{}");
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 46\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"code\":\"not_found\",\"message\":\"No such door.\"}");
}

TEST_F(ChannelServerTest, ContentTypeWithCharsetAndLimitLengthAreAccepted) {
  // Exactly the limit of 65536 bytes, one less than the length refused in the table. Spaces after
  // "{}" keep the body valid JSON.
  std::string body(65536, ' ');
  body[0] = '{';
  body[1] = '}';
  // Combines the accepted variations: extra space and capitals in the media type, a charset
  // parameter, and a plus sign in front of the length. A lone plus is refused in the table.
  auto bytes = "POST /v1/nowhere HTTP/1.1\r\n" + host(*client) +
               "Content-Type:  Application/JSON; charset=utf-8\r\nContent-Length: +65536\r\n\r\n" + body;
  auto a = testing::exchange_bytes(client->port(), bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);  // past every rule, to the route table
}

TEST_F(ChannelServerTest, ASlowSenderIsCutOffWithTimeout) {
  // Stops in the middle of the Host line, so the head is never complete and the 400 ms read limit
  // from SetUp ends the wait. The sender gets an answer and not just a closed socket.
  auto a = net::testing::send_pieces(client->port(), {{"POST /v1/hello HTTP/1.1\r\nHost: 1"}});
  ASSERT_TRUE(a);
  auto answer = testing::parse_answer(*a);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"code\":\"timeout\",\"message\":\"The request did not arrive in time.\"}");
}

TEST_F(ChannelServerTest, BodyOverItsLengthInALaterPacketIsRefused) {
  // The head promises two bytes and the first piece brings one. The second piece brings three
  // more, four in all, so the excess shows only after the server has begun to wait for the body.
  auto a = net::testing::send_pieces(
      client->port(), {{json_head(*client).insert(0, "POST /v1/hello HTTP/1.1\r\n") + "\r\n{"},
                       {"}xx", std::chrono::milliseconds(50)}});
  ASSERT_TRUE(a);
  EXPECT_EQ(testing::parse_answer(*a).status, 400);
}

// --- signatures and replay ---

TEST_F(ChannelServerTest, HelloIsSignedOverTheBridgesNonce) {
  // Filled by the client with the nonce it sent. The answer's signature is checked against it,
  // which ties the answer to this request and not to an earlier one.
  std::string nonce;
  auto a = client->signed_post(bridge, {"/v1/hello", "{}", "", clock.unix_now()}, &nonce);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"name\":\"Test bridge\",\"paired\":true}");
  EXPECT_TRUE(ChannelClient::answer_signed(a, bridge, nonce));
}

// Rows are good requests changed in one respect. The accepted rows mark the edges: nonces of 16
// and 64 hex digits pass while 15 and 65 do not, and a clock difference of 30 seconds either way
// passes while 31 does not.
TEST_F(ChannelServerTest, EachAuthenticationStepRefusesWithItsCode) {
  const std::uint64_t now = clock.unix_now();
  std::string upper;
  {
    // The signed text is the protocol version, method, path, timestamp, nonce and SHA-256 of the
    // body, joined by newlines. The nonce written here must equal the one in the
    // upper_case_signature row, or the signature would be wrong for more than its case.
    std::string text = "quorel-agent-channel/v1\nPOST\n/v1/hello\n" + std::to_string(now) +
                       "\n00000000000000aaaa00000000000001\n" + testing::sha256_hex("{}");
    upper = testing::hmac_hex(secret, text);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  struct Case {
    const char* name;
    testing::Pairing pairing;
    SignedRequest request;
    int status;
    const char* code;
  };
  // The last two optional fields override what the client sends. A given signature replaces the
  // computed one, and in body_with_extra_newline the body that was signed and the body that is
  // sent differ by one newline.
  const Case cases[] = {
      {"no_pairing", {"", secret}, {"/v1/hello", "{}", "", now}, 401, "not_paired"},
      {"nonce_15", bridge, {"/v1/hello", "{}", std::string(15, 'a'), now}, 401, "not_paired"},
      {"nonce_65", bridge, {"/v1/hello", "{}", std::string(65, 'a'), now}, 401, "not_paired"},
      {"nonce_g", bridge, {"/v1/hello", "{}", std::string(15, 'a') + "g", now}, 401, "not_paired"},
      {"nonce_16", bridge, {"/v1/hello", "{}", std::string(16, 'b'), now}, 200, ""},
      {"nonce_64", bridge, {"/v1/hello", "{}", std::string(64, 'c'), now}, 200, ""},
      {"timestamp_13_digits", bridge, {"/v1/hello", "{}", "", 1'000'000'000'000}, 401, "stale_request"},
      {"timestamp_31_ahead", bridge, {"/v1/hello", "{}", "", now + 31}, 401, "stale_request"},
      {"timestamp_31_behind", bridge, {"/v1/hello", "{}", "", now - 31}, 401, "stale_request"},
      {"timestamp_30_ahead", bridge, {"/v1/hello", "{}", "", now + 30}, 200, ""},
      {"timestamp_30_behind", bridge, {"/v1/hello", "{}", "", now - 30}, 200, ""},
      {"unknown_pairing", {"pr-ffffffffffffffffffffffffffffffff", secret}, {"/v1/hello", "{}", "", now}, 401,
       "not_paired"},
      {"forged", bridge, {"/v1/hello", "{}", "", now, std::string(64, '0')}, 401, "bad_signature"},
      {"short_signature", bridge, {"/v1/hello", "{}", "", now, std::string(62, '0')}, 401, "bad_signature"},
      {"odd_signature", bridge, {"/v1/hello", "{}", "", now, std::string(63, '0')}, 401, "bad_signature"},
      {"body_with_extra_newline", bridge, {"/v1/hello", "{}", "", now, std::nullopt, "{}\n"}, 401, "bad_signature"},
      {"other_secret", {pairing_id, std::string(64, 'e')}, {"/v1/hello", "{}", "", now}, 401, "bad_signature"},
      {"upper_case_signature", bridge, {"/v1/hello", "{}", "00000000000000aaaa00000000000001", now, upper}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client->signed_post(c.pairing, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(code_of(a), c.code);
    // Refusals at this stage go out unsigned. Refusals of a release, which come after
    // authentication, are signed, as a later test checks.
    EXPECT_EQ(a.headers.contains("x-quorel-signature"), c.status == 200);
  }
}

TEST_F(ChannelServerTest, ATimestampWithASignIsStale) {
  for (const char* ts : {"+1700000000", "-1700000000", ""}) {
    SCOPED_TRACE(ts);
    // Written by hand because the client's timestamp is a number and cannot carry a sign or be
    // empty. The signature is wrong too, so stale_request also shows that the timestamp is judged
    // before the signature.
    std::string headers = std::string("X-Quorel-Pairing: ") + pairing_id + "\r\nX-Quorel-Timestamp: " + ts +
                          "\r\nX-Quorel-Nonce: 0123456789abcdef\r\nX-Quorel-Signature: 00\r\n";
    auto a = testing::exchange_bytes(client->port(), client->post_bytes("/v1/hello", "{}", headers));
    EXPECT_EQ(code_of(*a), "stale_request");
  }
}

TEST_F(ChannelServerTest, ANonceIsAnsweredOncePerPairing) {
  const std::uint64_t now = clock.unix_now();
  const std::string nonce = "0123456789abcdefFEDCBA9876543210";
  // The same nonce is sent three times with valid signatures; the first is answered and the others
  // count as replays. The lower-case copy is a different text for the same hex digits, so
  // remembered nonces must be compared without regard to case.
  EXPECT_EQ(hello({"/v1/hello", "{}", nonce, now}).status, 200);
  EXPECT_EQ(code_of(hello({"/v1/hello", "{}", nonce, now})), "replayed");
  std::string lower = nonce;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(code_of(hello({"/v1/hello", "{}", lower, now})), "replayed");
  // 61 seconds on, a new time and signature with the same nonce pass again.
  clock.advance(std::chrono::seconds(61));
  // The new timestamp is needed, as the old one is now 61 seconds back and would be stale. The
  // distance follows from the window: a request stamped 30 seconds ahead stays acceptable for 60
  // seconds, so its nonce has to be remembered that long.
  EXPECT_EQ(hello({"/v1/hello", "{}", nonce, clock.unix_now()}).status, 200);
}

TEST_F(ChannelServerTest, AForgottenPairingIsNotPaired) {
  AgentStore store = read_store();
  store.pairings.clear();
  // Changes the file behind the running server. The refusal shows that the pairings are read again
  // for a request and not kept from the start.
  write_store(store);
  EXPECT_EQ(code_of(hello()), "not_paired");
}

TEST_F(ChannelServerTest, AnUnreadableStoreIsUnavailableBeforeAnyHeaderCheck) {
  folder.write("agent-access.vidor", "not an envelope");
  // Sends no pairing headers at all. With a readable store this would be not_paired, so
  // unavailable shows that the store is read first.
  auto a = client->post("/v1/hello", "{}");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(code_of(a), "unavailable");
}

// --- items and releases ---

TEST_F(ChannelServerTest, ItemsListsEachGrantedItemWithItsOperations) {
  std::string nonce;
  auto a = client->signed_post(bridge, {"/v1/items", "{}", "", clock.unix_now()}, &nonce);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(ChannelClient::answer_signed(a, bridge, nonce));
  auto items = json::parse(a.body)["items"];
  // The order and the operations come from the item types and the grant: the login can be used to
  // sign in and to run, the server item for a query and to run, the third to run only.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["item_id"], fixture::login_id);
  EXPECT_EQ(items[0]["operations"], json({"browser_sign_in", "run_with_secret"}));
  EXPECT_EQ(items[1]["operations"], json({"run_with_secret", "db_query"}));
  EXPECT_EQ(items[2]["operations"], json({"run_with_secret"}));
  EXPECT_EQ(items[0]["expires_at"], nullptr);
}

TEST_F(ChannelServerTest, AReleaseAnswersRecordsAndStamps) {
  std::string nonce;
  // The host is asked for as one text with its port. The answer splits it into a name and a
  // number, while the activity record keeps the joined form.
  auto a = release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}},
                   &nonce);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(ChannelClient::answer_signed(a, bridge, nonce));
  EXPECT_EQ(a.body,
            "{\"host\":\"db.example.com\",\"operation\":\"db_query\",\"password\":\"db-pw\",\"port\":5432,"
            "\"protocol\":\"postgres\"}");
  // Read back from disk after the answer has arrived, so the record and both stamps must have been
  // saved before the secret was sent.
  AgentStore store = read_store();
  ASSERT_FALSE(store.activity.empty());
  // New activity is put at the front, so index 0 is the release just made.
  EXPECT_EQ(store.activity[0].outcome, "released");
  EXPECT_EQ(store.activity[0].host, "db.example.com:5432");
  EXPECT_EQ(store.grants[0].last_used_at, clock.unix_now());
  EXPECT_EQ(store.pairings[0].last_used_at, clock.unix_now());
  EXPECT_TRUE(events.wait_for("agent-channel-changed"));
}

TEST_F(ChannelServerTest, ABrowserSignInCarriesTheOneTimeCode) {
  auto a = release({{"item_id", fixture::login_id}, {"operation", "browser_sign_in"}, {"url", "https://example.com/x"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto body = json::parse(a.body);
  EXPECT_EQ(body["password"], "login-pw");
  EXPECT_EQ(body["username"], "alice");
  // A text, not a number, so that leading zeros are kept and the length is always six.
  EXPECT_EQ(body["otp"].get<std::string>().size(), 6u);
  // The seconds left in the current 30-second step. If the time modulo 30 were 20, ten would be
  // left; at the very start of a step the full 30 are.
  EXPECT_EQ(body["otp_valid_for_seconds"], 30 - fixture::now % 30);
}

TEST_F(ChannelServerTest, RefusedReleasesAreSignedAndRecorded) {
  struct Case {
    const char* name;
    json ask;
    int status;
    const char* code;
  };
  // The rows also pin the order of the checks. operation_invalid names an item that does not
  // exist, yet the operation is reported, so it is judged first. host_not_allowed leaves out only
  // the port that the grant's host has.
  const Case cases[] = {
      {"no_operation", {{"item_id", fixture::server_id}}, 400, "invalid_arguments"},
      {"operation_invalid", {{"item_id", "x"}, {"operation", "DB_QUERY"}}, 403, "operation_invalid"},
      {"no_such_item", {{"item_id", fixture::unprefixed_id}, {"operation", "db_query"}}, 403, "no_such_item"},
      {"item_type_not_usable", {{"item_id", fixture::login_id}, {"operation", "db_query"}}, 403, "item_type_not_usable"},
      {"protocol_not_released", {{"item_id", fixture::ssh_server_id}, {"operation", "db_query"}, {"host", "x"}}, 403,
       "protocol_not_released"},
      {"host_invalid", {{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "a@b"}}, 403,
       "host_invalid"},
      {"url_invalid", {{"item_id", fixture::login_id}, {"operation", "browser_sign_in"}, {"url", "http://example.com/"}},
       403, "url_invalid"},
      {"field_not_released",
       {{"item_id", fixture::login_id}, {"operation", "run_with_secret"}, {"field", "username"}}, 403,
       "field_not_released"},
      {"host_not_allowed", {{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com"}}, 403,
       "host_not_allowed"},
      {"no_grant",
       {{"item_id", fixture::login_id}, {"operation", "run_with_secret"}, {"field", "password"}, {"host", "example.com:80"}},
       403, "no_grant"},
      {"field_not_set",
       {{"item_id", fixture::api_id}, {"operation", "run_with_secret"}, {"field", "value"}, {"host", "api.example.com"}},
       403, "field_not_set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string nonce;
    auto a = release(c.ask, &nonce);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(code_of(a), c.code);
    // The bridge has authenticated by now, so even a refusal is signed over its nonce and can be
    // told from an answer by another program on the port.
    EXPECT_TRUE(ChannelClient::answer_signed(a, bridge, nonce));
    AgentStore store = read_store();
    // Refusals with 403 must be the newest record, with the code as their reason. For the 400 row,
    // an incomplete request, no record is looked for.
    if (c.status == 403) {
      ASSERT_FALSE(store.activity.empty());
      EXPECT_EQ(store.activity[0].outcome, "refused");
      EXPECT_EQ(store.activity[0].reason, c.code);
    }
  }
}

TEST_F(ChannelServerTest, ConditionRefusalsOfTheChosenGrant) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*tweak)(agent_access::LocalGrant&);
    const char* code;
  };
  // Device, network and country refusals name the condition. An expired grant is different: it no
  // longer counts as a grant, so the answer is no_grant, and an expiry equal to the present second
  // has already expired.
  const Case cases[] = {
      {"device", [](agent_access::LocalGrant& g) { g.conditions.devices = "elsewhere"; }, "device"},
      {"network", [](agent_access::LocalGrant& g) { g.conditions.networks.mode = "chosen"; }, "network"},
      {"country", [](agent_access::LocalGrant& g) { g.conditions.countries = {"GB"}; }, "country"},
      {"expired", [](agent_access::LocalGrant& g) { g.expires_at = fixture::now; }, "no_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStore store = read_store();
    // Starts again from a fresh grant in each round, or the conditions of earlier rows would add
    // up and the first one would hide the rest.
    store.grants = {fixture::grant_g1()};
    c.tweak(store.grants[0]);
    write_store(store);
    auto a = release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(code_of(a), c.code);
  }
}

TEST_F(ChannelServerTest, ALockedVaultIsWaitedForThenRefused) {
  // Nobody unlocks here, so the release waits its 300 ms and then gives 423. The window is told
  // who is asking and is brought forward during that wait.
  set_lock_state(channel, clock, false, 0);
  auto a = release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
  EXPECT_EQ(a.status, 423);
  EXPECT_EQ(code_of(a), "locked");
  auto locked = events.wait_for("agent-channel-locked");
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, json({{"agent", "Test bridge"}}));
  EXPECT_GE(events.count("shown"), 1);
}

TEST_F(ChannelServerTest, AnUnlockDuringTheWaitLetsTheReleaseGoOn) {
  set_lock_state(channel, clock, false, 0);
  // The limit must outlast the steps below. It is raised before the release starts, while no
  // request is using it.
  deps.times.unlock = std::chrono::seconds(5);
  auto pending = std::async(std::launch::async, [&] {
    return release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
  });
  // The event means the release has reached its wait. Unlocking before that would let it through
  // without waiting and test nothing.
  ASSERT_TRUE(events.wait_for("agent-channel-locked"));
  set_lock_state(channel, clock, false, 0);  // a lock report wakes the wait, which keeps waiting
  set_lock_state(channel, clock, true, 60);
  EXPECT_EQ(pending.get().status, 200);
}

// For grants that need a yes for each use. The release blocks until the prompt is answered, so it
// runs on a second thread and the test answers as the window.
class UsePromptTest : public ChannelServerTest {
 protected:
  void SetUp() override {
    ChannelServerTest::SetUp();
    AgentStore store = read_store();
    // Applied after the base SetUp, as that writes the store and starts the server. The file is
    // rewritten with the condition added to the one grant.
    store.grants[0].conditions.approve_every_use = true;
    write_store(store);
    deps.times.use_prompt = std::chrono::seconds(5);
  }
  std::future<RawAnswer> start_release() {
    return std::async(std::launch::async, [this] {
      return release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
    });
  }
  // Waits for the prompt and takes its id. The log returns the first event of a name, so this fits
  // tests that raise a single prompt.
  std::string prompt_id() {
    auto prompt = events.wait_for("agent-channel-prompt");
    EXPECT_TRUE(prompt);
    return prompt ? (*prompt)["id"].get<std::string>() : "";
  }
};

TEST_F(UsePromptTest, YesReleases) {
  auto pending = start_release();
  std::string id = prompt_id();
  EXPECT_EQ(id.substr(0, 3), "pu-");
  auto prompt = *events.wait_for("agent-channel-prompt");
  EXPECT_EQ(prompt["kind"], "use");
  EXPECT_EQ(prompt["phone"], true);
  EXPECT_TRUE(answer_request(channel, id, true));
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_FALSE(answer_request(channel, id, true));  // gone once answered
}

TEST_F(UsePromptTest, NoDeclines) {
  auto pending = start_release();
  EXPECT_TRUE(answer_request(channel, prompt_id(), false));
  EXPECT_EQ(code_of(pending.get()), "approval_declined");
}

TEST_F(UsePromptTest, SilenceTimesOut) {
  // Overrides the five seconds set by the fixture, since here nobody answers and the test has to
  // sit through the whole wait.
  deps.times.use_prompt = std::chrono::milliseconds(200);
  auto pending = start_release();
  EXPECT_EQ(code_of(pending.get()), "approval_timed_out");
}

TEST_F(UsePromptTest, YesAfterTheUnlockLapsedIsLocked) {
  auto pending = start_release();
  std::string id = prompt_id();
  // Locks the vault between the question and the answer. The yes is still accepted, so
  // answer_request gives true, but the lock state is checked again before anything is released.
  set_lock_state(channel, clock, false, 0);
  EXPECT_TRUE(answer_request(channel, id, true));
  auto a = pending.get();
  EXPECT_EQ(a.status, 423);
  EXPECT_EQ(code_of(a), "locked");
}

TEST_F(UsePromptTest, AGrantReplacedWhileAskingIsNoGrant) {
  auto pending = start_release();
  std::string id = prompt_id();
  AgentStore store = read_store();
  auto other = fixture::grant_g1();
  // The new grant allows exactly the same but has another id. The approval was given for the old
  // one, so it does not carry over.
  other.id = "lg-ffffffffffffffffffffffffffffffff";
  store.grants = {other};
  write_store(store);
  // The store is not read while the person is asked: the change above is
  // made without waiting on the release.
  EXPECT_TRUE(answer_request(channel, id, true));
  auto a = pending.get();
  EXPECT_EQ(code_of(a), "no_grant");
  EXPECT_EQ(json::parse(a.body)["message"], "The grant changed while the person was asked. Ask again.");
}

TEST_F(UsePromptTest, AForgottenPairingStillReleasesWithoutItsStamp) {
  auto pending = start_release();
  std::string id = prompt_id();
  AgentStore store = read_store();
  // The pairing goes away after the request was authenticated. The release still completes, stamps
  // its grant and must not write the removed pairing back from an older copy of the store.
  store.pairings.clear();
  write_store(store);
  EXPECT_TRUE(answer_request(channel, id, true));
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_TRUE(read_store().pairings.empty());
  EXPECT_EQ(read_store().grants[0].last_used_at, clock.unix_now());
}

// --- pairing ---

class PairingTest : public ChannelServerTest {
 protected:
  // Pairing requests are posted without a signature, as the two sides share no secret yet. The
  // code, given again to finish, ties the two calls together.
  RawAnswer start(const std::string& client_id = "c1", const std::string& code = "123456",
                  const std::string& name = "My bridge") {
    return client->post("/v1/pair/start", json{{"client_id", client_id}, {"name", name}, {"code", code}}.dump());
  }
  RawAnswer finish(const std::string& request, const std::string& code = "123456") {
    return client->post("/v1/pair/finish", json{{"pairing_request", request}, {"code", code}}.dump());
  }
  // A refused start has no pairing_request and gives an empty id.
  static std::string request_of(const RawAnswer& a) {
    return json::parse(a.body).value("pairing_request", std::string());
  }
};

TEST_F(PairingTest, AllowedPairingIsStoredAndSignsRequests) {
  auto started = start();
  ASSERT_EQ(started.status, 202) << started.body;
  std::string request = request_of(started);
  auto prompt = events.wait_for("agent-channel-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, json({{"agents", {"Claude Code"}},
                           {"client_id", "c1"},
                           {"code", "123456"},
                           {"id", request},
                           {"kind", "pair"},
                           {"name", "My bridge"}}));
  // Answered before finish is called, so finish finds the decision waiting and does not run into
  // its own time limit.
  EXPECT_TRUE(answer_request(channel, request, true));
  auto done = finish(request);
  ASSERT_EQ(done.status, 200) << done.body;
  // This answer is the one that delivers the secret, so the bridge would have nothing to check a
  // signature with.
  EXPECT_FALSE(done.headers.contains("x-quorel-signature"));
  auto body = json::parse(done.body);
  testing::Pairing paired{body["pairing_id"], body["secret"]};
  EXPECT_EQ(paired.id.substr(0, 3), "pr-");
  EXPECT_EQ(paired.secret.size(), 64u);
  // The bridge can use the new pairing at once, which shows that it was stored and not just
  // returned.
  EXPECT_EQ(client->signed_post(paired, {"/v1/hello", "{}", "", clock.unix_now()}).status, 200);
  AgentStore store = read_store();
  EXPECT_EQ(store.activity[0].outcome, "paired");
  EXPECT_TRUE(events.wait_for("agent-channel-changed"));
}

TEST_F(PairingTest, DeclinedTimedOutAndWrongCode) {
  std::string request = request_of(start());
  // A wrong code looks like an unknown request and does not use the request up: the next line
  // still finds it pending.
  EXPECT_EQ(finish(request, "654321").status, 404);
  EXPECT_EQ(json::parse(finish(request).body), json({{"pairing_pending", true}}));  // no decision yet
  EXPECT_TRUE(answer_request(channel, request, false));
  auto declined = finish(request);
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(code_of(declined), "pairing_declined");
  EXPECT_EQ(code_of(finish(request)), "pairing_expired");  // taken by the finish that saw the decision
}

TEST_F(PairingTest, StartRefusalsInTheirOrder) {
  EXPECT_EQ(json::parse(client->post("/v1/pair/start", "{\"client_id\":\"c\"}").body)["message"],
            "A pairing names its client, its name and a code.");
  // Both the id, one character over its limit of 200, and the code are wrong. The message names
  // the id, so that is judged first.
  EXPECT_EQ(json::parse(start(std::string(201, 'a'), "12").body)["message"], "The client id is not one.");
  EXPECT_EQ(json::parse(start("a b").body)["message"], "The client id is not one.");
  EXPECT_EQ(start(std::string(200, 'a')).status, 202);
  // This client already has a live request from the line above, so it is not busy and gets as far
  // as the check of its code.
  EXPECT_EQ(json::parse(start(std::string(200, 'a'), "12345").body)["message"], "The pairing code is six digits.");
  // Here another client asks while a request is live. It is told about its code and not that the
  // channel is busy, so the code is checked before that.
  EXPECT_EQ(json::parse(start("c1", "12345a").body)["message"], "The pairing code is six digits.");
}

TEST_F(PairingTest, AnotherClientIsBusyAndTheSameClientReplaces) {
  // Long enough that the waiting finish below can only return early because its request was
  // replaced.
  deps.times.pair_finish = std::chrono::seconds(5);
  std::string first = request_of(start("c1"));
  EXPECT_EQ(code_of(start("c2")), "pairing_busy");
  auto waiting = std::async(std::launch::async, [&] { return finish(first); });
  // Gives the other thread time to get into its wait. If it came later than the new start, its
  // request would already be gone and the answer would be pairing_expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string second = request_of(start("c1"));
  EXPECT_NE(first, second);
  // The replaced finish is woken and told that nothing is decided; asking again with the old id
  // then gives pairing_expired.
  EXPECT_EQ(json::parse(waiting.get().body), json({{"pairing_pending", true}}));
  EXPECT_EQ(code_of(finish(first)), "pairing_expired");
  // A request lives by the channel's clock, so moving the fake clock 300 seconds ahead ends it and
  // another client may start.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(start("c2").status, 202);  // the old request is no longer live
}

// Two complete pairings by the same client must leave one entry, or each reinstall of a bridge
// would add a pairing whose secret still works.
TEST_F(PairingTest, RepairingReplacesTheOldPairing) {
  for (int round = 0; round < 2; ++round) {
    std::string request = request_of(start("c9", "111111", "Same"));
    EXPECT_TRUE(answer_request(channel, request, true));
    ASSERT_EQ(finish(request, "111111").status, 200);
  }
  int same = 0;
  for (const auto& p : read_store().pairings) same += p.client_id == "c9";
  EXPECT_EQ(same, 1);
}

TEST_F(PairingTest, AControlOnlyNameFallsBack) {
  // Nothing is left of this name once spaces and control characters are dropped, so the prompt
  // shows a general name in place of a blank one.
  std::string request = request_of(start("c1", "123456", " \x01\t "));
  auto prompt = events.wait_for("agent-channel-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["name"], "A credential bridge");
  EXPECT_FALSE(answer_request(channel, "pq-nothing", true));
  (void)request;
}

}  // namespace
}  // namespace qv::agent_channel

namespace qv::agent_channel {
namespace {

// --- connect ---

class ConnectTest : public ChannelServerTest {
 protected:
  void SetUp() override {
    ChannelServerTest::SetUp();
    deps.times.connect_window = std::chrono::milliseconds(300);
    // The fixture's lookup returns whatever answer holds at that moment and notes the address
    // asked for, so a test can change the console's reply between requests.
    lookup = [this](const std::string& url) -> std::optional<LookupAnswer> {
      looked_up = url;
      return answer;
    };
  }
  static std::string authorize(const std::string& redirect = "http%3A%2F%2F127.0.0.1%3A4711%2Fcallback",
                               const std::string& base = "https://console.example.test/oauth/authorize") {
    return base + "?client_id=x&redirect_uri=" + redirect + "&state=s";
  }
  RawAnswer connect(const std::string& url, bool tools = false) {
    // The control character in the name is there to be removed: the window's event must show the
    // name without it.
    json body{{"authorize_url", url}, {"client_name", "Claude\x01 Code"}};
    if (tools) body["turn_on_agent_tools"] = true;
    return client->post("/v1/connect", body.dump());
  }
  std::string code(const RawAnswer& a) { return json::parse(a.body).value("code", std::string()); }
  // Runs one window command to its end. The registry is new for each call, but what a connect is
  // waiting for lives in the channel, so an id from one call is still known in the next.
  ipc::Outcome call(const std::string& name, const json& args) {
    ipc::Registry registry(inline_, inline_);
    registry.add(connect_handlers(channel, services));
    std::optional<ipc::Outcome> out;
    registry.invoke(name, args, [&](ipc::Outcome o) { out = std::move(o); });
    // A handler that never replied shows up as a failure with its own text and not as an empty
    // optional being read.
    return out.value_or(err(ipc::Failure(std::string("no answer"))));
  }

  std::optional<LookupAnswer> answer =
      LookupAnswer{302, "https://console.example.test/consent?oauth_request_id=req_42"};
  std::string looked_up;
  std::vector<std::string> delivered;
  ipc::InlineExecutor inline_;
  // Delivery is recorded and reported as done, so no request goes to the agent's port. The next
  // two callbacks return no error text, which means success.
  ConnectServices services{[this](const std::string& url) -> Result<Unit, std::string> {
                             delivered.push_back(url);
                             return Unit{};
                           },
                           [](const std::string&) { return std::optional<std::string>(); },
                           [](const std::string&) { return std::optional<std::string>(); }, nullptr};
};

TEST_F(ConnectTest, RefusesAddressesThatAreNotThisServersOrNotLoopback) {
  const std::pair<std::string, const char*> cases[] = {
      {"not a url", "authorize_invalid"},
      {authorize("x", "http://api.example.test/a"), "authorize_not_this_tier"},
      {authorize("x", "https://elsewhere.test/a"), "authorize_not_this_tier"},
      {authorize("x", "https://me@console.example.test/a"), "authorize_not_this_tier"},
      {authorize("http%3A%2F%2F127.0.0.1%2Fcb"), "redirect_not_loopback"},
      {authorize("http%3A%2F%2F%5B%3A%3A1%5D%3A4711%2Fcb"), "redirect_not_loopback"},
      {authorize("https%3A%2F%2F127.0.0.1%3A4711%2Fcb"), "redirect_not_loopback"},
      {"https://api.example.test/a?x=1", "redirect_not_loopback"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    auto a = connect(url);
    // A refused address is still an ordinary 200 with handed false. Status 400 is kept for a body
    // that lacks the address.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string("{\"code\":\"") + expected + "\",\"handed\":false}");
  }
  EXPECT_EQ(client->post("/v1/connect", "{\"client_name\":\"x\"}").status, 400);
}

TEST_F(ConnectTest, FindsTheRequestIdUpToTwoLevelsDeep) {
  // Each level is a URL inside a parameter of the one before, so its escapes are encoded once
  // more: %252F becomes %2F and then "/". The id is found in the address itself, one level down
  // and two levels down. The fourth row puts it at a third level, which is not searched.
  const std::pair<std::optional<LookupAnswer>, bool> cases[] = {
      {LookupAnswer{302, "https://c.test/consent?oauth_request_id=req_1"}, true},
      {LookupAnswer{303, "https://c.test/login?next=https%3A%2F%2Fc.test%2Fc%3Foauth_request_id%3Dreq_2"}, true},
      {LookupAnswer{302, "https://c.test/l?a=%2Fb%3Fc%3D%252Fd%253Foauth_request_id%253Dreq_3"}, true},
      {LookupAnswer{302, "https://c.test/l?a=%2Fb%3Fc%3D%252Fd%253Fe%253D%25252Ff%25253Foauth_request_id%25253Dreq"},
       false},
      {LookupAnswer{200, "https://c.test/consent?oauth_request_id=req_1"}, false},
      {LookupAnswer{302, std::nullopt}, false},
      {LookupAnswer{302, "https://c.test/consent?oauth_request_id=bad%20id"}, false},
      {std::nullopt, false},
  };
  for (const auto& [lookup_answer, found] : cases) {
    SCOPED_TRACE(lookup_answer && lookup_answer->location ? *lookup_answer->location : "none");
    answer = lookup_answer;
    auto a = connect(authorize());
    // No window answers in this test, so an id that was found ends in not_taken after 300 ms,
    // while no_request means the window was not asked.
    EXPECT_EQ(code(a), found ? "not_taken" : "no_request");
  }
  EXPECT_EQ(looked_up, authorize());
}

TEST_F(ConnectTest, TheWindowTakesItAndTheRedirectIsDelivered) {
  deps.times.connect_window = std::chrono::seconds(5);
  // The connect call blocks until the window answers, so it needs its own thread. The longer limit
  // set above leaves time for the answer.
  auto pending = std::async(std::launch::async, [&] { return connect(authorize(), true); });
  auto event = events.wait_for("agent-connect");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["client_name"], "Claude Code");
  EXPECT_EQ((*event)["oauth_request_id"], "req_42");
  EXPECT_EQ((*event)["turn_on_agent_tools"], true);
  std::string id = (*event)["id"];
  // Saying handed lets the bridge's request return, but the connect stays known under its id until
  // the redirect is delivered.
  EXPECT_TRUE(call("agent_connect_answer", {{"id", id}, {"handed", true}}));
  EXPECT_EQ(pending.get().body, "{\"handed\":true}");
  EXPECT_TRUE(call("agent_connect_deliver", {{"id", id}, {"redirectTo", "http://127.0.0.1:4711/callback?code=c"}}));
  EXPECT_EQ(delivered, std::vector<std::string>{"http://127.0.0.1:4711/callback?code=c"});
  // The same delivery again is refused, since the first one used the connect up and an
  // authorization code must reach the agent once.
  auto again = call("agent_connect_deliver", {{"id", id}, {"redirectTo", "http://127.0.0.1:4711/callback?code=c"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "That connect is not waiting any more.");
}

TEST_F(ConnectTest, ADeliveryToAnotherPortConsumesTheConnect) {
  deps.times.connect_window = std::chrono::seconds(5);
  auto pending = std::async(std::launch::async, [&] { return connect(authorize()); });
  auto event = events.wait_for("agent-connect");
  ASSERT_TRUE(event);
  std::string id = (*event)["id"];
  EXPECT_TRUE(call("agent_connect_answer", {{"id", id}, {"handed", true}}));
  pending.get();
  // The port is 4712 while the connect was made for 4711. The failed try also ends the connect, so
  // no further address can be tried with the same id.
  auto wrong = call("agent_connect_deliver", {{"id", id}, {"redirectTo", "http://127.0.0.1:4712/callback?code=c"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "That answer is not for this computer's agent.");
  EXPECT_FALSE(call("agent_connect_deliver", {{"id", id}, {"redirectTo", "http://127.0.0.1:4711/callback"}}));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(ConnectTest, AnUntakenConnectIsGoneAndAFifthIsBusy) {
  auto a = connect(authorize());
  EXPECT_EQ(code(a), "not_taken");
  // Once the window's time is over the id is removed, so a late yes finds nothing and the person
  // learns that it came too late.
  std::string id = (*events.wait_for("agent-connect"))["id"];
  EXPECT_EQ(call("agent_connect_answer", {{"id", id}, {"handed", true}}).error().text,
            "That connect is not waiting any more.");
  // Long enough for four connects to be waiting at the same time while the fifth is tried.
  deps.times.connect_window = std::chrono::seconds(3);
  std::vector<std::future<RawAnswer>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, [&] { return connect(authorize()); }));
  // Polls until all four are registered, for at most 100 times 20 ms, which is two seconds and
  // still within the three-second window. A fixed pause could send the fifth too early.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(channel.connects_mutex());
      if (channel.connects().size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(code(connect(authorize())), "busy");
  std::vector<std::string> ids;
  {
    // The ids are copied under the lock and the lock is released before the answers are given,
    // because answering works on the same table.
    std::lock_guard lock(channel.connects_mutex());
    for (auto& [k, v] : channel.connects()) ids.push_back(k);
  }
  // Answering no ends the waits at once; the bridge hears not_taken, the same as when nobody
  // answers.
  for (auto& k : ids) (void)call("agent_connect_answer", {{"id", k}, {"handed", false}});
  for (auto& w : waiting) EXPECT_EQ(code(w.get()), "not_taken");
}

TEST_F(ConnectTest, RedirectsAreDeliveredOpenedOrRefused) {
  std::vector<std::string> opened;
  // Replaces the callback with one that records, so each row can check that an address was either
  // opened or delivered and not both.
  services.open_url = [&](const std::string& url) {
    opened.push_back(url);
    return std::optional<std::string>();
  };
  // An http address on loopback with a port is delivered directly, and https or an app's own
  // scheme is opened. Both need a code or an error in the query. A script or file scheme, a
  // fragment even when empty, another machine over http, or a missing port is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.example/cb?code=1", "open"},
      {"cursor://anysphere.cursor-deeplink/cb?code=1", "open"},
      {"http://localhost:5000/cb?error=denied", "deliver"},
      {"javascript://x/?code=1", "refuse"},
      {"file:///etc/passwd?code=1", "refuse"},
      {"https://app.example/cb", "refuse"},
      {"https://app.example/cb?code=1#", "refuse"},
      {"http://example.com:5000/cb?code=1", "refuse"},
      {"http://127.0.0.1/cb?code=1", "refuse"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    // Both lists are emptied for each row, as the counts below are per address.
    opened.clear();
    delivered.clear();
    auto out = call("agent_redirect_deliver", {{"redirectTo", url}});
    EXPECT_EQ(static_cast<bool>(out), std::string(expected) != "refuse");
    EXPECT_EQ(opened.size(), std::string(expected) == "open" ? 1u : 0u);
    EXPECT_EQ(delivered.size(), std::string(expected) == "deliver" ? 1u : 0u);
    if (!out) {
      EXPECT_EQ(out.error().text, "That answer cannot be handed to an agent from this computer.");
    }
  }
}

TEST(LoopbackListening, AnswersOnlyForAListeningLoopbackPort) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so the test does not clash with a program already
  // listening.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::string port = std::to_string(acceptor.local_endpoint().port());
  EXPECT_TRUE(loopback_listening("127.0.0.1:" + port, std::chrono::milliseconds(700)));
  // A leading plus sign in the port is accepted, as it is in the Content-Length header.
  EXPECT_TRUE(loopback_listening("localhost:+" + port, std::chrono::milliseconds(700)));
  // Ports 0 and 65536 lie just outside the range, and the last entry has no port. The foreign host
  // is refused for not being loopback.
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1", "example.com:80", "127.0.0.1"})
    EXPECT_FALSE(loopback_listening(bad, std::chrono::milliseconds(700))) << bad;
  acceptor.close();
  // The same text that gave true above now gives false, so the answer depends on a real listener
  // and not just on the form of the address.
  EXPECT_FALSE(loopback_listening("127.0.0.1:" + port, std::chrono::milliseconds(700)));
}

}  // namespace
}  // namespace qv::agent_channel

namespace qv::agent_channel {
namespace {

// Store changes made the way the agent-access commands make them: load,
// change and save under agent_access_lock.
class ChannelConcurrencyTest : public ChannelServerTest {
 public:
  // The lock covers the load, the change and the save together. If it were taken for each step
  // alone, two callers could load the same store and the later save would drop the other's change.
  // fn runs with the lock held.
  void change(const std::function<void(AgentStore&)>& fn) {
    std::lock_guard lock(agent_access::agent_access_lock());
    auto loaded = agent_access::load_agent_store(folder.protector, random, folder.path(), false);
    // An ASSERT in a helper leaves only the helper. The failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(loaded && loaded->key);
    fn(loaded->store);
    ASSERT_TRUE(agent_access::save_agent_store(random, folder.path(), *loaded->key, loaded->store));
  }
};

TEST_F(ChannelConcurrencyTest, ParallelReleasesLoseNoActivityNorAnyGrantOrForget) {
  // 32 tasks run against one store file. Each kind leaves its own mark in the store, so a lost
  // update shows in the count for its kind.
  constexpr int releases = 16, adds = 8, forgets = 8;
  change([](AgentStore& s) {
    for (int i = 0; i < forgets; ++i)
      s.pairings.push_back(Pairing{"pr-extra" + std::to_string(i), "c7", "Extra", secret, fixture::now, std::nullopt});
  });
  std::vector<std::future<int>> work;
  for (int i = 0; i < releases; ++i)
    work.push_back(std::async(std::launch::async, [this] {
      return release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}})
          .status;
    }));
  for (int i = 0; i < adds; ++i)
    work.push_back(std::async(std::launch::async, [this, i] {
      change([i](AgentStore& s) {
        auto g = fixture::grant_g1();
        g.id = "lg-added" + std::to_string(i);
        g.client_id = "c8";
        // Put in front of the bridge's own grant and given another client, so a release has to
        // find the right grant by its client and not by its position.
        s.grants.insert(s.grants.begin(), g);
      });
      return 200;
    }));
  for (int i = 0; i < forgets; ++i)
    work.push_back(std::async(std::launch::async, [this, i] {
      change([i](AgentStore& s) {
        std::erase_if(s.pairings, [i](const Pairing& p) { return p.id == "pr-extra" + std::to_string(i); });
      });
      // A fixed value so that these tasks fit in the same list of futures as the releases; their
      // real check is in the counts below.
      return 200;
    }));
  for (auto& w : work) EXPECT_EQ(w.get(), 200);
  AgentStore store = read_store();
  int released = 0;
  // A release that saved an old copy of the store would wipe out records made in between, and the
  // count would fall below 16.
  for (const auto& a : store.activity) released += a.outcome == "released";
  EXPECT_EQ(released, releases);
  int added = 0;
  for (const auto& g : store.grants) added += g.client_id == "c8";
  EXPECT_EQ(added, adds);
  // All eight extra pairings must stay forgotten. A release that wrote back its earlier copy would
  // bring some of them to life again.
  ASSERT_EQ(store.pairings.size(), 1u);
  EXPECT_EQ(store.pairings[0].last_used_at, clock.unix_now());
}

// Releases that share a save share its failure: none is answered with what
// it asked for, and the file, the truth again, holds none of them.
TEST_F(ChannelConcurrencyTest, AFailedSaveFailsEveryReleaseItHeld) {
  constexpr int releases = 12;
  std::vector<std::future<RawAnswer>> work;
  {
    // Makes the step that syncs the store file fail with an input/output error while this block is
    // open. It applies to this path only.
    qv::testing::ScopedWriteFault fault(files::WriteStep::SyncFile, std::make_error_code(std::errc::io_error),
                                        folder.path() / "agent-access.vidor");
    for (int i = 0; i < releases; ++i)
      work.push_back(std::async(std::launch::async, [this] {
        return release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
      }));
    // The futures are collected inside the block, so every release has finished before the fault
    // is lifted.
    for (auto& w : work) {
      auto a = w.get();
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_EQ(code_of(a), "record_failed");
      // The decisive check: the password must not be in the answer, because a release that could
      // not be recorded must not happen.
      EXPECT_EQ(a.body.find("db-pw"), std::string::npos);
    }
  }
  AgentStore store = read_store();
  for (const auto& a : store.activity) EXPECT_NE(a.outcome, "released");
  // The stamps are part of the same failed save, so they are absent as well.
  EXPECT_EQ(store.grants[0].last_used_at, std::nullopt);
  EXPECT_EQ(store.pairings[0].last_used_at, std::nullopt);
  // With the disk back, the next release goes through and is recorded.
  EXPECT_EQ(release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}}).status,
            200);
  EXPECT_EQ(read_store().activity[0].outcome, "released");
}

TEST_F(ChannelConcurrencyTest, NoLockIsHeldWhileThePersonIsAsked) {
  change([](AgentStore& s) { s.grants[0].conditions.approve_every_use = true; });
  deps.times.use_prompt = std::chrono::seconds(5);
  auto pending = std::async(std::launch::async, [this] {
    return release({{"item_id", fixture::server_id}, {"operation", "db_query"}, {"host", "db.example.com:5432"}});
  });
  auto prompt = events.wait_for("agent-channel-prompt");
  ASSERT_TRUE(prompt);
  // The store's lock is free: a change goes through at once.
  auto started = std::chrono::steady_clock::now();
  change([](AgentStore& s) { s.migrated = true; });
  // The prompt stays open for up to five seconds. If the release held the lock while asking, this
  // change would have to wait for it and take longer than two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(answer_request(channel, (*prompt)["id"], true));
  EXPECT_EQ(pending.get().status, 200);
  // The flag was set while the release was waiting. It survives only if the release loads the
  // store again before saving.
  EXPECT_TRUE(read_store().migrated);
}

}  // namespace
}  // namespace qv::agent_channel

namespace qv::agent_channel {
namespace {

// --- load ---

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// 500 bridges that open a connection and send only part of their head. The
// server keeps every one open until its own head timeout, then each is
// answered as its bytes deserve: the ones that finish their signed hello get
// the signed answer, the silent ones the timeout refusal.
TEST_F(ChannelServerTest, FiveHundredHeldConnectionsAreKeptAndAnswered) {
  constexpr int held = 500;
  // Both ends of every connection are in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Two sockets for each connection make 1000, and 256 more leave room for everything else the
  // process has open, 1256 in all.
  const rlim_t wanted = 2 * held + 256;
  // Only the soft limit is raised, and only when it is too low; a process may do this by itself up
  // to the hard limit.
  if (files.rlim_cur < wanted) {
    ASSERT_GE(files.rlim_max, wanted) << "the hard limit on open files is below what the test needs";
    files.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // All connections must be opened and checked within this time. The 400 ms from SetUp could end
  // the first ones before the last is open.
  deps.times.read = std::chrono::seconds(4);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  std::vector<std::string> rest(held), nonces(held);
  const std::uint64_t rss_before = resident_kib();
  const auto first_opened = std::chrono::steady_clock::now();
  for (int i = 0; i < held; ++i) {
    // A complete signed hello is built for each connection, with its own nonce so that none counts
    // as a replay. The fake clock stands still, so the timestamps remain valid during the wait.
    std::string bytes = client->signed_bytes(bridge, {.timestamp = clock.unix_now()}, &nonces[i]);
    auto& s = sockets.emplace_back(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), client->port()}, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    // The request line and a few bytes more, cut at varying points.
    std::size_t cut = bytes.find("\r\n") + 2 + i % 23;
    asio::write(s, asio::buffer(bytes.data(), cut), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    // Kept for the connections that are to finish their request later.
    rest[i] = bytes.substr(cut);
  }
  // Every connection is still open: nothing to read yet, neither an end nor a reset.
  for (int i = 0; i < held; ++i) {
    // Without blocking, a read reports at once whether the peer has closed. An open and silent
    // connection gives would_block, while a closed one would give an end or a reset.
    sockets[i].non_blocking(true);
    char byte;
    std::error_code ec;
    sockets[i].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "connection " << i << ": " << ec.message();
    // Back to blocking, so that the writes and reads further down wait as usual.
    sockets[i].non_blocking(false);
  }
  ASSERT_LT(std::chrono::steady_clock::now() - first_opened, deps.times.read)
      << "the connections were not all open and checked within the head timeout";
  // What 500 waiting heads may cost: each holds at most its 16 KiB head bound
  // plus a 4 KiB read chunk on the server side and a few hundred bytes here,
  // about 10 MiB in all; 64 MiB leaves room for the allocator's and the
  // sanitizers' own overhead while still catching a per-connection leak or a
  // buffer sized by something other than the head bound.
  const std::uint64_t rss_held = resident_kib();
  // Both values are unsigned, so subtracting the smaller of the two keeps the result at 0, and not
  // at a huge number, if memory went down in the meantime.
  EXPECT_LT(rss_held - std::min(rss_held, rss_before), 64u * 1024) << rss_before << " KiB before, " << rss_held
                                                                     << " KiB held";

  // The even connections complete their request; the odd ones stay silent and run into the head
  // timeout.
  for (int i = 0; i < held; i += 2) asio::write(sockets[i], asio::buffer(rest[i]));
  int answered = 0, timed_out = 0;
  for (int i = 0; i < held; ++i) {
    std::string bytes;
    std::error_code ec;
    // Reads until the server closes, which it does after each answer. The end of the stream is
    // therefore the expected outcome, and a reset would show that the answer was cut off.
    asio::read(sockets[i], asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof) << "connection " << i << ": " << ec.message();
    auto answer = testing::parse_answer(bytes);
    if (i % 2 == 0) {
      // Each signature is checked with the nonce of its own connection, so answers mixed up
      // between connections would not count.
      answered += answer.status == 200 && ChannelClient::answer_signed(answer, bridge, nonces[i]);
    } else {
      timed_out += answer.status == 400 &&
                   answer.body == "{\"code\":\"timeout\",\"message\":\"The request did not arrive in time.\"}";
    }
  }
  // 250 of each kind. Anything missing means a connection was dropped or answered with something
  // else.
  EXPECT_EQ(answered, held / 2);
  EXPECT_EQ(timed_out, held / 2);
}

}  // namespace
}  // namespace qv::agent_channel
