// Releases through the agent channel with 200 bridges asking at once and the
// agent-access store at its limits (200 grants, 20 pairings, 500 activity
// entries), on grants that need no approval. Each round has every client
// send its requests back to back; a release round and a baseline round
// alternate, the baseline being the same signed request with a forged
// signature, which the channel refuses at the signature step: the same
// connection, framing, store read and HMAC, without the judgement, the
// answer and the save. Prints p50 and p99 of the round trip per round and
// their medians.
//
//   agent_channel_bench [clients=200] [requests_per_client=10] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "agent_access/store.hpp"
#include "agent_channel/server.hpp"
#include "common/testing/temp_dir.hpp"
#include "net/support/runtime.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"
#include "support/channel_client.hpp"
#include "support/fixtures.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"

namespace {

using namespace qv;
using namespace qv::agent_access;
namespace fixture = qv::agent_access::fixture;
using qv::agent_channel::testing::ChannelClient;

// The id and the secret go both into the stored pairing and into the client's bridge. They must
// stay the same on both sides, or release requests would not carry a matching signature.
constexpr const char* secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* pairing_id = "pr-0123456789abcdef0123456789abcdef";

// Runs posted work on a fixed number of threads. The channel gets it for its blocking work, apart
// from the network runtime.
class PoolExecutor final : public ipc::Executor {
 public:
  explicit PoolExecutor(int threads) : pool_(threads) {}
  // asio::post queues the work and returns without running it in the calling thread.
  void post(std::function<void()> work) override { asio::post(pool_, std::move(work)); }
  // join lets queued work finish first. Without it the pool's own destructor would stop the pool
  // and drop work that had not begun.
  ~PoolExecutor() override { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

// The bench's grant comes last, so the judge walks every other one first.
AgentStore store_at_its_limits() {
  AgentStore s;
  for (int i = 0; i < 199; ++i) {
    // Copies of the fixture's grant that differ from it only in id and client, so they are as
    // large as the real one.
    auto g = fixture::grant_g1();
    // 100 + i stays at three digits up to i = 198, which makes 32 characters after "lg-" for each.
    g.id = "lg-" + std::string(29, 'f') + std::to_string(100 + i);
    g.client_id = "other-" + std::to_string(i);
    s.grants.push_back(g);
  }
  s.grants.push_back(fixture::grant_g1());
  for (int i = 0; i < 19; ++i)
    s.pairings.push_back(Pairing{"pr-other" + std::to_string(i), "other-" + std::to_string(i), "Other bridge",
                                 std::string(64, 'e'), fixture::now, std::nullopt});
  // The twentieth pairing, and the one the bench's requests are signed for.
  s.pairings.push_back(Pairing{pairing_id, "c1", "Bench bridge", secret, fixture::now, std::nullopt});
  for (std::uint64_t i = 0; i < 500; ++i)
    s.activity.push_back(Activity{fixture::now + i, "released", "Claude Code", "c1", s.grants.back().id,
                                  fixture::server_id, "Main database", "db_query", "db.example.com:5432",
                                  std::nullopt});
  return s;
}

struct Figures {
  double p50_ms, p99_ms;
  // Answers whose status was not the expected one: 200 for a release, 401 for a forged request.
  int failed;
  std::string first_failure;  // its status and body
};

// Sorts the caller's list in place and takes the element at q times the count, rounded down. Of
// 2,000 times, p99 is index 1980; of 5 rounds, the median is index 2. The cap keeps q = 1 inside
// the list, and an empty list gives 0 before any index is used.
double quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Takes a copy, so the sorting leaves the caller's list in the order of the rounds.
double median(std::vector<double> v) { return quantile(v, 0.5); }

// Starts a thread per client, and each sends its next request only after the last answer. The
// defaults give 200 x 10 = 2,000 samples a round.
Figures run_round(const ChannelClient& client, const qv::agent_channel::testing::Pairing& bridge, int clients,
                  int per_client, bool forged, const Clock& clock) {
  const std::string ask = R"({"item_id":")" + fixture::server_id +
                          R"(","operation":"db_query","host":"db.example.com:5432"})";
  // Guards times, failed and first_failure, which the threads share.
  std::mutex mutex;
  std::vector<double> times;
  int failed = 0;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      // Each thread collects its own figures and merges them once at the end, so no thread waits
      // for the mutex between its requests.
      std::vector<double> mine;
      int bad = 0;
      std::string what;
      for (int r = 0; r < per_client; ++r) {
        qv::agent_channel::testing::SignedRequest request;
        request.path = "/v1/release";
        request.body = ask;
        request.timestamp = clock.unix_now();
        // The one difference between the two kinds of request; path, body and timestamp are made
        // the same way.
        if (forged) request.signature = std::string(64, '0');
        // Started after the request is filled in, so the time covers signed_post as a whole,
        // including its work on the client's side.
        auto started = std::chrono::steady_clock::now();
        auto answer = client.signed_post(bridge, request);
        // Recorded before the status is looked at, so unexpected answers count in the quantiles
        // too.
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (answer.status == (forged ? 401 : 200)) continue;
        // The old value of bad is tested, so only a thread's first unexpected answer is kept as
        // text.
        if (!bad++) what = std::to_string(answer.status) + " " + answer.body;
      }
      std::lock_guard lock(mutex);
      // Keeps the failure of whichever failing thread merges first, which need not be the earliest
      // one in time.
      if (first_failure.empty()) first_failure = what;
      times.insert(times.end(), mine.begin(), mine.end());
      failed += bad;
    });
  // After the joins no thread touches the shared figures, so they are read without the lock.
  for (auto& t : threads) t.join();
  return Figures{quantile(times, 0.5), quantile(times, 0.99), failed, first_failure};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number. With no clients or no requests a round has no
  // samples, and its quantiles print as 0.
  const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  qv::testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  SystemClock clock;
  std::optional<vault::DataKey> key;
  {
    // Each store is written under its own lock in its own block, so the two locks are never held
    // together here.
    std::lock_guard lock(vault::device_store_lock());
    auto opened = vault::open_device_store(protector, random, dir, true);
    if (!opened || !opened->key) return std::fprintf(stderr, "no device store\n"), 1;
    key = opened->key;
    opened->store.items = fixture::items();
    // Gives the item the requests name a password, so a release has a secret to work with.
    for (auto& item : opened->store.items)
      if (item.id == fixture::server_id) item.secrets = {{"password", "db-pw"}};
    if (!vault::save_device_store(random, dir, *key, opened->store)) return 1;
  }
  {
    std::lock_guard lock(agent_access_lock());
    if (!save_agent_store(random, dir, *key, store_at_its_limits())) return 1;
  }

  qv::agent_channel::Channel channel;
  qv::agent_channel::set_lock_state(channel, clock, true, 3600);
  net::testing::Runtime runtime{4};
  // At most four pieces of posted work run at once; the rest wait in the pool's queue.
  PoolExecutor blocking{4};
  platform::testing::FixedOutboundAddresses outbound;
  // The folder lambda holds a reference to dir, and the server is declared after all of these, so
  // it is destroyed before them.
  qv::agent_channel::ChannelDeps deps{channel,
                                      runtime.io,
                                      blocking,
                                      [&dir]() -> AppResult<std::filesystem::path> { return dir; },
                                      protector,
                                      random,
                                      clock,
                                      outbound,
                                      {},
                                      {},
                                      1,
                                      {},
                                      "console.example.test",
                                      "api.example.test",
                                      {}};
  auto server = qv::agent_channel::ChannelServer::start(deps, {});
  if (!server) return std::fprintf(stderr, "%s\n", server.error().c_str()), 1;
  ChannelClient client((*server)->port());
  qv::agent_channel::testing::Pairing bridge{pairing_id, secret};

  std::printf("%d clients, %d requests each per round, %d rounds of each\n", clients, per_client, rounds);
  std::vector<double> release_p50, release_p99, base_p50, base_p99;
  for (int round = 0; round < rounds; ++round) {
    // Release and baseline alternate within each round, so a slow spell of the machine tends to
    // touch both.
    for (bool forged : {false, true}) {
      Figures f = run_round(client, bridge, clients, per_client, forged, clock);
      std::printf("round %d %-9s p50 %8.3f ms  p99 %8.3f ms  unexpected answers %d\n", round,
                  forged ? "baseline" : "release", f.p50_ms, f.p99_ms, f.failed);
      if (f.failed) std::printf("  first unexpected answer: %s\n", f.first_failure.c_str());
      (forged ? base_p50 : release_p50).push_back(f.p50_ms);
      (forged ? base_p99 : release_p99).push_back(f.p99_ms);
    }
  }
  // The median of the rounds' own quantiles, not a quantile over all samples together.
  std::printf("median release  p50 %8.3f ms  p99 %8.3f ms\n", median(release_p50), median(release_p99));
  std::printf("median baseline p50 %8.3f ms  p99 %8.3f ms\n", median(base_p50), median(base_p99));
  (*server)->close();
  // Unexpected answers show only in the printed lines; they do not change the exit code.
  return 0;
}
