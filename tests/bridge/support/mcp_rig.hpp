// An MCP server wired to in-process doubles: the OAuth double for the
// sign-in, a scripted remote credential MCP, a recording browser opener.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/mcp_server.hpp"
#include "platform/testing/fake_environment.hpp"
#include "platform/testing/recording_opener.hpp"
#include "support/oauth_double.hpp"

namespace qv::bridge::testing {

// start() builds the server and must come before send(), which uses it unchecked. A test then
// either passes single lines through send() or fills `input` for the server to pull through
// read_input. The callbacks hold `this`, so the rig has to outlive the threads that use them.
struct McpRig {
  SessionRig sessions;
  std::shared_ptr<platform::testing::FakeEnvironment> env = std::make_shared<platform::testing::FakeEnvironment>();
  std::shared_ptr<platform::testing::RecordingOpener> opener = std::make_shared<platform::testing::RecordingOpener>();
  std::shared_ptr<FakeTransport> channel = std::make_shared<FakeTransport>();
  // The host reads this through a callback, so a change counts from its next look, without a
  // restart.
  std::atomic<bool> tools_on{true};
  // The remote credential MCP: answers a JSON-RPC request body.
  std::function<Json(const Json& request)> remote = [](const Json&) { return Json{{"result", {{"tools", Json::array()}}}}; };
  std::vector<Json> remote_calls;

  // Guards out_lines, err_text, threads and remote_calls.
  std::mutex out_mutex;
  std::vector<std::string> out_lines;
  std::string err_text;
  std::vector<std::thread> threads;

  std::shared_ptr<BridgeContext> ctx;
  std::shared_ptr<BridgeHost> host;
  std::unique_ptr<McpServer> server;

  McpRig() {
    sessions.oauth.other = [this](const SentRequest& r) -> TransportResult {
      if (r.url != api_origin() + "/mcp/credentials") return answer(404);
      // The lock is still held while `remote` runs, so a scripted answer must not call output(),
      // errors() or join(): the mutex is not recursive and would deadlock.
      std::lock_guard lock(out_mutex);
      remote_calls.push_back(*r.body);
      return answer(200, remote(*r.body));
    };
    ContextServices cs;
    cs.env = env;
    // services() runs anew for each session made, so a changed sessions.callback_wait applies to
    // the sessions created after it.
    cs.make_session = [this](const std::string& origin, const std::optional<std::string>& name) {
      return session_new(origin, name, sessions.services());
    };
    cs.local_signer = [](const platform::Environment&) { return SignRequest(); };
    cs.transport = channel;
    cs.opener = opener;
    ctx = std::make_shared<BridgeContext>(api_origin(), std::string("Test PC"), cs);
    CredentialApi::Services s;
    s.auth = context_auth(ctx);
    // The credential API shares the OAuth double's transport, which is how its calls reach the
    // handler above. The context itself gets the separate `channel`.
    s.transport = sessions.oauth.transport;
    // Waits return at once, so retries cost a test no real time.
    s.sleep = [](std::chrono::nanoseconds) {};
    s.random = sessions.random;
    s.clock = sessions.clock;
    host = std::make_shared<BridgeHost>(ctx, std::make_shared<CredentialApi>(std::move(s)), [this] { return tools_on.load(); });
  }
  // Destroying a std::thread that is still joinable ends the process, and the work may still use
  // the members, so the threads are joined before any member goes.
  ~McpRig() { join(); }

  // The bytes that run() reads, handed out a few at a time.
  std::string input;
  std::size_t input_pos = 0;
  // When true, send() waits for the threads, so answers written by them are in its result. Turn it
  // off to look at a call that is still in progress.
  bool join_on_send = true;
  // The process environment the server takes its hand-over variables from.
  std::map<std::string, std::string> process_env;
  // The executable's stamp as the watcher reads it, each time it looks.
  std::function<std::optional<ExeStamp>()> stamp = [] { return std::optional<ExeStamp>(); };
  // Called before each read of the input.
  std::function<void()> before_read;
  // The hand-over step; unset, the server's own default.
  HandoverStep hand_over;

  McpServer& start() {
    McpIo io;
    io.read_input = [this](char* buf, std::size_t size) -> Result<std::size_t, int> {
      if (before_read) before_read();
      // Computed after before_read, which may therefore still add to `input`. With a large enough
      // buffer, 7000 bytes arrive as 3000, 3000, 1000 and then 0, so a long line reaches the
      // server in pieces.
      std::size_t n = std::min({size, input.size() - input_pos, std::size_t{3000}});
      std::copy_n(input.data() + input_pos, n, buf);
      input_pos += n;
      return n;
    };
    io.write_output = [this](std::string_view bytes) {
      std::lock_guard lock(out_mutex);
      std::string text(bytes);
      // "a\nb\n" gives the two entries "a" and "b". A tail without a line feed becomes an entry of
      // its own and is not joined with the next write.
      while (!text.empty()) {
        auto lf = text.find('\n');
        out_lines.push_back(text.substr(0, lf));
        text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
      }
    };
    io.write_error = [this](std::string_view bytes) {
      std::lock_guard lock(out_mutex);
      err_text += bytes;
    };
    io.take_env = [this](const char* name) -> std::optional<std::string> {
      auto it = process_env.find(name);
      if (it == process_env.end()) return std::nullopt;
      std::string v = it->second;
      // Taking removes the variable, so a second request for the same name finds nothing.
      process_env.erase(it);
      return v;
    };
    // Looks up `stamp` at call time, so a test may replace it while the server runs. `hand_over`
    // is assigned just below and has to be set before start().
    io.exe_stamp = [this] { return stamp(); };
    io.hand_over = hand_over;
    io.start_thread = [this](std::function<void()> work) {
      std::lock_guard lock(out_mutex);
      threads.emplace_back(std::move(work));
    };
    server = std::make_unique<McpServer>(host, io, sessions.clock);
    return *server;
  }

  // Takes one thread out under the lock and joins it after releasing the lock, because the thread
  // may need out_mutex to write or to start another thread. The loop looks again after each join
  // and so also catches threads started meanwhile.
  void join() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(out_mutex);
        if (threads.empty()) return;
        t = std::move(threads.back());
        threads.pop_back();
      }
      if (t.joinable()) t.join();
    }
  }

  // Sends one line; answers the lines written for it.
  std::vector<std::string> send(std::string_view line) {
    std::size_t before;
    {
      std::lock_guard lock(out_mutex);
      before = out_lines.size();
    }
    server->handle_line(line);
    if (join_on_send) join();
    std::lock_guard lock(out_mutex);
    return std::vector<std::string>(out_lines.begin() + static_cast<std::ptrdiff_t>(before), out_lines.end());
  }
  // Parses the last line written; earlier ones are dropped, and no output gives a default Json.
  Json send_json(std::string_view line) {
    auto lines = send(line);
    return lines.empty() ? Json() : Json::parse(lines.back());
  }
  std::vector<std::string> output() {
    std::lock_guard lock(out_mutex);
    return out_lines;
  }
  std::string errors() {
    std::lock_guard lock(out_mutex);
    return err_text;
  }

  void sign_in() { sign_in_directly(*ctx->session(), "at", "rt", ctx->session()->now() + 3600); }
};

}  // namespace qv::bridge::testing
