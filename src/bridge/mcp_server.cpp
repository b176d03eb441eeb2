/*
 * Serves JSON-RPC requests from an agent, answering tool calls on this computer or forwarding them
 * to the remote server. The run loop takes any handed-over input first, then reads lines, offers
 * each non-blank terminated one for hand-over and dispatches it. Local tools and the wait for a
 * sign-in run on threads of their own, while forwarded calls hold up the reading loop. These
 * threads share State through a shared_ptr and write through one locked writer. When input ends,
 * the approvals still pending are withdrawn.
 */
#include "bridge/mcp_server.hpp"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge/mcp_approvals.hpp"
#include "bridge/signin/trim.hpp"
#include "build_settings.hpp"
#include "common/json.hpp"
#include "platform/environment_take.hpp"
#include "platform/process.hpp"
#include "platform/standard_input.hpp"

namespace qv::bridge {
namespace {

// The text tells the agent to look for approval_required and approval_id, the same names
// ApprovalLedger::remember reads, so a change of these names has to be made in both places.
constexpr const char* instructions_text =
    "Quorel Vidor on this computer lets you use the person's stored credentials WITHOUT revealing them: no tool "
    "returns a password, one-time code, API key or private key. Orbiline may ask the person to approve a use: the "
    "tool then answers approval_required with an approval_id and `show` \u2014 tell the person exactly that (a "
    "number to tap, or, with no number, to approve it on their Quorel Authenticator), then call the same tool again "
    "with the same arguments plus that approval_id. If only connect_quorel_vidor is listed, call it AT ONCE whenever "
    "the person asks for anything in their vault or on their servers \u2014 do not ask them first: it only opens an "
    "approval they give in Quorel Vidor's own window on this computer and on their phone, and nothing is used until "
    "they do. Then tell them exactly what its answer says (the window, or their browser when Quorel Vidor is not "
    "open).";

// Echoes the protocol version the client asked for when it is one of three known ones. Any other,
// such as "2024-10-07", or none at all gets 2025-06-18, and the client decides whether to go on.
Json initialize_result(const Json& params) {
  std::string version = "2025-06-18";
  if (const std::string* asked = json::as_string(member(params, "protocolVersion")))
    if (*asked == "2025-06-18" || *asked == "2025-03-26" || *asked == "2024-11-05") version = *asked;
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", true}}}}},
              {"serverInfo", server_info()},
              {"instructions", instructions_text}};
}

}  // namespace

// Everything the server's threads share. Work started on a thread captures a shared_ptr to it, so
// it outlives the McpServer when a call is still running.
struct McpServer::State {
  State(std::shared_ptr<BridgeHost> h, McpIo i, std::shared_ptr<const Clock> clock)
      : host(std::move(h)),
        io(std::move(i)),
        out(io.write_output),
        tools(host, std::move(clock), [this](const std::string& line) { say(line); }) {}

  // Members are initialised in the order of declaration: out reads io and tools reads host, so
  // host and io must stay above them.
  std::shared_ptr<BridgeHost> host;
  McpIo io;
  MessageWriter out;
  ToolCatalogue tools;
  ApprovalLedger approvals;

  // True from the start of a sign-in until it ends or fails to open. It admits one sign-in at a
  // time and also holds off a hand-over.
  std::atomic<bool> sign_in_open{false};
  // Tells which text a repeated connect call gets while a sign-in is open: the app's window or the
  // browser.
  std::atomic<bool> in_app{false};
  // Counts local tool calls whose answers are not written yet. A hand-over waits for zero, because
  // replacing the process would lose those answers.
  std::atomic<int> running_calls{0};

  void say(const std::string& line) { io.write_error("quorel: " + line + "\n"); }
  void withdraw(const std::vector<std::string>& ids, const char* reason) {
    withdraw_approvals(*host, ids, reason, [this](const std::string& line) { say(line); });
  }

  // Takes what a previous bridge handed over; answers its input, which is
  // served first.
  std::string receive_handover() {
    HandedOver handed = take_handover(io.take_env);
    if (handed.held) tools.hold(std::move(*handed.held));
    // The approvals are restored before the input is looked at, so they are kept even if the input
    // is absent.
    approvals.restore(handed.approvals);
    if (!handed.input) return {};
    say("this bridge took over from the one it updated, on the same connection");
    // The agent stays on the same connection and does not initialise again, so it has to be told
    // that the tool list may differ.
    out.tools_changed();
    return std::move(*handed.input);
  }

  // Before a line is handled: once, at a quiet moment, when the executable
  // changed on disk, hand the connection to the updated one. The step comes
  // back only when it failed; then this bridge keeps serving.
  void maybe_hand_over(HandoverWatcher& watcher, const std::string& line, std::string_view buffered) {
    // Threads do not survive the change of process, so a running call or an open sign-in postpones
    // it to a later line.
    if (running_calls > 0 || sign_in_open) return;
    // The 1 is the line feed that the reader removed: a line of 40 bytes with 10 more buffered
    // counts as 51.
    if (!watcher.due(line.size() + 1 + buffered.size())) return;
    // The current line has not been handled yet. It goes first, with its line feed put back, so
    // the new process answers it and then the bytes behind it in order.
    HandoverInput handed{line + "\n" + std::string(buffered), tools.held_text(), approvals.pending()};
    const HandoverStep& step = io.hand_over ? io.hand_over : HandoverStep(no_handover);
    HandoverFailure failed;
    // Nothing is written while the connection changes hands.
    out.quiet([&] { failed = step(handed); });
    say("the updated bridge could not take over (" + failed.kind + "); this one keeps serving");
  }

  // Turns a transport error into a tool result marked as an error, so the agent gets text it can
  // act on instead of a JSON-RPC error.
  Json forward_tool_call(const std::string& name, const Json& arguments) {
    auto r = host->ask_remote("tools/call", Json{{"name", name}, {"arguments", arguments}});
    if (!r) {
      if (r.error().code == "sign_in_required")
        return text_result(
            "sign_in_required: call connect_quorel_vidor now, without asking \u2014 it opens the approval in Quorel "
            "Vidor's window on this computer (or the browser when Quorel Vidor is not open); the person approves "
            "there and on their phone, then call this tool again.",
            true);
      return text_result(bridge_error_text(r.error()), true);
    }
    // A well-formed result is passed on unchanged, including one the server itself marked as an
    // error.
    if (r->is_object() && member(*r, "content").is_array()) return *r;
    return text_result("unexpected_answer: the credential MCP's tool result has no content", true);
  }

  // Starts a sign-in and answers at once; a thread waits for the outcome. After the exchange below
  // succeeds, each way out must clear sign_in_open, or later connect calls would keep reporting an
  // open sign-in.
  Json connect_tool_call(const std::shared_ptr<State>& self) {
    if (host->host_signed_in())
      return text_result("Quorel Vidor's agent tools are already signed in on this computer.", false);
    // Testing and setting in one step lets a single caller through even if two arrive together.
    if (sign_in_open.exchange(true)) {
      if (in_app)
        return text_result("Quorel Vidor's approval window is already open on this computer \u2014 ask the person to "
                           "approve it there, then on their phone.",
                           false);
      return text_result("A sign-in is already open in the person's browser \u2014 ask them to approve it there.",
                         false);
    }
    auto start = host->begin_sign_in();
    if (!start) {
      sign_in_open = false;
      return text_result(bridge_error_text(start.error()), true);
    }
    enum class Where { Joined, App, Browser } where;
    // A joined sign-in already has its window, so no second one is opened.
    if (host->sign_in_joined()) {
      in_app = true;
      where = Where::Joined;
    } else {
      switch (host->open_approval(start->url)) {
        case BridgeHost::Opened::InApp:
          in_app = true;
          where = Where::App;
          break;
        case BridgeHost::Opened::InBrowser:
          in_app = false;
          where = Where::Browser;
          break;
        case BridgeHost::Opened::Refused:
        default:
          in_app = false;
          start->completion = nullptr;  // closes the listener
          sign_in_open = false;
          return text_result(approval_refused_text, true);
      }
    }
    // Just the completion is moved out; start->url is still needed for the browser answer below.
    auto completion = std::move(start->completion);
    io.start_thread([self, completion = std::move(completion)]() mutable {
      BridgeStatus done = completion();
      // The completion is released before the flag is cleared, so a new sign-in cannot begin while
      // this one still holds what it captured.
      completion = nullptr;
      self->sign_in_open = false;
      // The connect call has its own answer, so success is announced as a change of the tool list
      // and failure goes to the error stream.
      if (done)
        self->out.tools_changed();
      else
        self->say("the sign-in did not complete (" + done.error().code + ")");
    });
    switch (where) {
      case Where::Joined:
        return text_result("Quorel Vidor's approval window is already open on this computer for another agent's "
                           "sign-in \u2014 this one waits for it. Ask the person to approve it there, then on their "
                           "phone; the vault's tools appear when it completes.",
                           false);
      case Where::App:
        return text_result("Quorel Vidor opened its approval window on this computer. Ask the person to choose there "
                           "what you may use and for how long, then to approve it on their phone; the vault's tools "
                           "appear when it completes.",
                           false);
      case Where::Browser:
      default:
        return text_result("Opened the Quorel sign-in in the person's browser (" + start->url +
                               "). Ask them to approve it; the vault's tools appear when it completes.",
                           false);
    }
  }

  // Runs a local tool on its own thread, so a slow call does not stop the reader. Name, arguments,
  // key and id are copied into the thread because the caller's references end with the line.
  void run_tool_call(const std::shared_ptr<State>& self, const std::string& name, const Json& arguments,
                     const std::string& key, const Json& id) {
    // Counted before the thread starts. Counting inside it would leave a gap in which the next
    // line could trigger a hand-over.
    ++running_calls;
    io.start_thread([self, name, arguments, key, id] {
      Json result;
      auto r = self->host->call_local_tool(name, arguments);
      // Two levels of failure: an empty outer value means no such tool, an empty inner one means
      // the tool ran into an error.
      if (!r) {
        result = text_result("unknown_tool", true);
      } else if (!*r) {
        result = text_result(bridge_error_text(r->error()), true);
      } else {
        const Json& v = r->value();
        // A newer approval for the same call replaces the earlier one, which is withdrawn before
        // the agent sees the new answer.
        self->withdraw(self->approvals.remember(key, v), "superseded");
        // The value is given twice, as text and as structured content, for clients that read just
        // one of them.
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", json::dump_compact(v)}}})},
                      {"isError", false},
                      {"structuredContent", v}};
      }
      self->out.result(id, std::move(result));
      // Lowered after the answer is written, so a count of zero means no local answer is
      // outstanding.
      --self->running_calls;
    });
  }

  // Routes one tool call. The order matters: the carried approval is taken off the ledger, then
  // the connect tool, stale tools, local tools and at last the remote server are tried.
  void tools_call(const std::shared_ptr<State>& self, const Json& id, const Json& params) {
    const std::string* name_p = json::as_string(member(params, "name"));
    if (!name_p || name_p->empty()) return out.error(id, -32602, "Unknown tool: ?");
    const std::string name = *name_p;
    Json arguments = member(params, "arguments").is_object() ? member(params, "arguments") : Json::object();
    const std::string key = call_key(name, arguments);
    // Done before the call runs. Otherwise a result asking for a new approval would find the used
    // one under the same key and have it withdrawn. If the result still waits on the same id,
    // remember adds it again.
    approvals.forget_used(arguments);
    const bool local = tools.is_local(name);
    if (name == connect_tool_name && !local) return out.result(id, connect_tool_call(self));
    // A refused call also announces the changed list, so the agent can fetch the current tools
    // before it tries again.
    if (auto stale = tools.stale_refusal(name)) {
      out.tools_changed();
      return out.result(id, std::move(*stale));
    }
    if (local) {
      if (!host->host_signed_in())
        return out.result(
            id, text_result("sign_in_required: call connect_quorel_vidor first \u2014 the person approves the sign-in.",
                            true));
      return run_tool_call(self, name, arguments, key, id);
    }
    // Runs on the calling thread, so the next line is read after this answer is written, and
    // running_calls need not count it.
    Json result = forward_tool_call(name, arguments);
    // A result without structured content, such as the error texts made here, leaves the ledger as
    // it is.
    if (result.is_object() && result.contains("structuredContent"))
      withdraw(approvals.remember(key, result["structuredContent"]), "superseded");
    out.result(id, std::move(result));
  }

  // Checks a message from the outside in and answers with the id as soon as one is known to be
  // usable. Before that, errors carry a null id, as JSON-RPC asks.
  void handle_line(const std::shared_ptr<State>& self, std::string_view raw) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) return;
    auto parsed = json::parse_strict(line);
    if (!parsed) return out.error(nullptr, -32700, "Parse error");
    const Json& msg = *parsed;
    // An array is refused here too, so batches are not served.
    if (!msg.is_object()) return out.error(nullptr, -32600, "Invalid Request");
    if (member(msg, "jsonrpc") != Json("2.0")) return out.error(member(msg, "id"), -32600, "Invalid Request");
    // A message without an id is a notification and gets no answer, for example
    // "notifications/initialized". One without a method is dropped the same way.
    if (!msg.contains("method") || !msg.contains("id")) return;
    const Json& id = msg["id"];
    // Strings and whole numbers are accepted; null or 1.5 is refused, and the answer then carries
    // a null id.
    if (!(id.is_string() || id.is_number_integer())) return out.error(nullptr, -32600, "Invalid Request");
    const std::string* method = json::as_string(msg["method"]);
    if (!method) return out.error(id, -32600, "Invalid Request");
    Json params = Json::object();
    if (msg.contains("params")) {
      // JSON-RPC also allows positional parameters in an array, but the methods here read them by
      // name.
      if (!msg["params"].is_object()) return out.error(id, -32602, "params must be an object");
      params = msg["params"];
    }
    if (*method == "ping") return out.result(id, Json::object());
    if (*method == "initialize") return out.result(id, initialize_result(params));
    if (*method == "tools/list") return out.result(id, Json{{"tools", tools.list()}});
    if (*method == "tools/call") return tools_call(self, id, params);
    out.error(id, -32601, "Method not found");
  }

  void finish() {
    std::vector<std::string> ids;
    // Taking the list empties the ledger, so a second finish would withdraw nothing more.
    for (const auto& p : approvals.take_all()) ids.push_back(p.approval_id);
    withdraw(ids, "agent_ended");
    host->tell();
  }
};

Json server_info() {
  const std::string base = std::string("https://") + build::account_host;
  // Builds one icon entry on the account host; the sizes value is a list even for a single size.
  auto icon = [&](const char* path, const char* type, const char* size) {
    return Json{{"src", base + path}, {"mimeType", type}, {"sizes", Json::array({size})}};
  };
  return Json{{"name", "quorel-vault"},
              {"title", "Quorel Vidor"},
              {"version", build::version},
              {"icons", Json::array({icon("/site/assets/vidor-icon.svg", "image/svg+xml", "any"),
                                     icon("/site/assets/vidor-icon-256.png", "image/png", "256x256"),
                                     icon("/site/assets/vidor-icon-64.png", "image/png", "64x64")})}};
}

McpServer::McpServer(std::shared_ptr<BridgeHost> host, McpIo io, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(host), std::move(io), std::move(clock))) {}

McpServer::~McpServer() = default;

// Hands State its own shared_ptr, which the threads started for this line keep.
void McpServer::handle_line(std::string_view line) { state_->handle_line(state_, line); }

void McpServer::finish() { state_->finish(); }

int McpServer::run() {
  // The stamp is read before any input, so a change to the executable during the first wait is
  // noticed as well.
  HandoverWatcher watcher(state_->io.exe_stamp);
  // The hand-over is received while the reader is being built, so the inherited bytes are served
  // ahead of new input.
  LineReader reader(state_->io.read_input, state_->receive_handover());
  for (;;) {
    auto next = reader.next();
    if (next.kind == LineReader::Next::Kind::End) break;
    if (next.kind == LineReader::Next::Kind::TooLong) {
      // The id of a dropped line is unknown, hence null; the loop goes on with the line after it.
      state_->out.error(nullptr, -32700, "Parse error");
      continue;
    }
    // A last line without a line feed is answered here, since the input has ended and a new
    // process would have nothing more to read. Blank lines start no attempt.
    if (next.terminated && !trim_white_space(next.line).empty())
      state_->maybe_hand_over(watcher, next.line, reader.buffered());
    // Reached when no hand-over was due or it failed, so the line is answered by exactly one
    // process.
    handle_line(next.line);
  }
  finish();
  return 0;
}

McpIo standard_io() {
  McpIo io;
  io.read_input = [](char* buffer, std::size_t size) { return platform::read_standard_input(buffer, size); };
  // Flushed after each message, because a piped stdout is usually buffered and the agent would
  // wait for bytes still held here.
  io.write_output = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  };
  io.write_error = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };
  // Detached threads are not waited for at the end; the captured State keeps their data alive
  // while the process lasts.
  io.start_thread = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  io.take_env = [](const char* name) { return platform::take_environment_variable(name); };
  std::string exe = platform::current_exe_text();
  // Without a known path both functions stay empty, so the watcher has no first stamp and no
  // hand-over is tried.
  if (!exe.empty()) {
    io.exe_stamp = [exe] { return exe_stamp_of(exe); };
    io.hand_over = exec_handover(exe);
  }
  return io;
}

}  // namespace qv::bridge
