#include "bridge/mcp_server.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/signin/trim.hpp"
#include "build_settings.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "platform/environment_take.hpp"
#include "platform/process.hpp"
#include "platform/standard_input.hpp"

namespace qv::bridge {
namespace {

using FingerprintMap = std::map<std::string, std::string>;

constexpr auto list_freshness = std::chrono::seconds(60);
constexpr std::size_t max_pending_approvals = 32;
constexpr const char* connect_name = "connect_quorel_vidor";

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

Json text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return encoding::hex_encode(ByteView(digest, sizeof digest));
}

std::optional<std::string> tool_name(const Json& tool) {
  const std::string* name = json::as_string(member(tool, "name"));
  if (!name) return std::nullopt;
  return *name;
}

FingerprintMap fingerprints_of(const Json& tools) {
  FingerprintMap out;
  if (!tools.is_array()) return out;
  for (const auto& t : tools)
    if (auto name = tool_name(t)) out[*name] = tool_fingerprint_of(t);
  return out;
}

std::string call_key(const std::string& name, Json arguments) {
  if (arguments.is_object()) arguments.erase("approval_id");
  return name + '\x1f' + canonical_json(arguments);
}

struct PendingApproval {
  std::string approval_id;
  std::string call_key;
};

}  // namespace

struct McpServer::State {
  std::shared_ptr<BridgeHost> host;
  McpIo io;
  std::shared_ptr<const Clock> clock;

  std::mutex stdout_lock;
  std::atomic<bool> sign_in_open{false};
  std::atomic<bool> in_app{false};
  std::atomic<int> running_calls{0};

  std::mutex approvals_lock;
  std::vector<PendingApproval> approvals;

  std::mutex held_lock;
  std::optional<FingerprintMap> held;

  std::mutex endpoint_lock;
  std::optional<std::pair<std::chrono::steady_clock::time_point, FingerprintMap>> endpoint_cache;

  // The hand-over watcher: the executable's stamp when the server started.
  std::optional<ExeStamp> start_stamp;
  bool handover_tried = false;

  // Takes what a previous bridge handed over: the agent's tool fingerprints
  // and the input it had not answered yet, which is served first.
  void receive_handover(std::string& pending) {
    if (!io.take_env) return;
    if (auto held_text = io.take_env("QUOREL_BRIDGE_HELD_TOOLS")) {
      auto parsed = json::parse_strict(*held_text);
      if (parsed && parsed->is_object() &&
          std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
        FingerprintMap prints;
        for (auto it = parsed->begin(); it != parsed->end(); ++it) prints[it.key()] = it.value().get<std::string>();
        std::lock_guard lock(held_lock);
        held = std::move(prints);
      }
    }
    if (auto handed = io.take_env("QUOREL_BRIDGE_HANDOVER")) {
      auto bytes = encoding::base64_decode(trim_white_space(*handed));
      if (!bytes) return;
      say("this bridge took over from the one it updated, on the same connection");
      notify_tools_changed();
      pending.insert(0, to_string(*bytes));
    }
  }

  // Before a line is handled: once, at a quiet moment, when the executable
  // changed on disk, try to hand the connection to the updated one. This
  // build has no way to, so it says so and keeps serving.
  void maybe_hand_over(std::size_t input_bytes) {
    if (!start_stamp || handover_tried || running_calls > 0 || sign_in_open) return;
    auto now = io.exe_stamp ? io.exe_stamp() : std::nullopt;
    if (!now || *now == *start_stamp) return;
    if (input_bytes > max_input_line) return;
    handover_tried = true;
    say("the updated bridge could not take over (unsupported); this one keeps serving");
  }

  // --- writing ---
  void write_message(const Json& message) {
    std::string line = json::dump_compact(message);
    line.push_back('\n');
    std::lock_guard lock(stdout_lock);
    io.write_output(line);
  }
  void write_result(const Json& id, Json result) {
    write_message(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
  }
  void write_error(const Json& id, int code, const char* message) {
    write_message(Json{{"error", Json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
  }
  void notify_tools_changed() { write_message(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}); }
  void say(const std::string& line) { io.write_error("quorel: " + line + "\n"); }

  // --- tools/list ---
  Json list_tools() {
    if (!host->host_signed_in()) return Json::array({connect_tool_definition()});
    std::vector<Json> local = host->local_tools();
    auto remote = host->ask_remote("tools/list", std::nullopt);
    if (!remote) {
      if (remote.error().code == "sign_in_required") return Json::array({connect_tool_definition()});
      say("the vault's tools were not listed (" + remote.error().code + ")");
      return Json::array();
    }
    Json tools = Json::array();
    const Json& listed = member(*remote, "tools");
    if (listed.is_array()) {
      for (const auto& t : listed) {
        auto name = tool_name(t);
        if (!name || *name == connect_name || is_local(*name)) continue;
        tools.push_back(t);
      }
    }
    for (auto& t : local) tools.push_back(std::move(t));
    return tools;
  }

  bool is_local(const std::string& name) {
    for (const auto& t : host->local_tools())
      if (tool_name(t) == name) return true;
    return false;
  }

  void hold_tool_list(const Json& tools) {
    FingerprintMap prints = fingerprints_of(tools);
    {
      std::lock_guard lock(endpoint_lock);
      endpoint_cache.emplace(clock->monotonic_now(), prints);
    }
    std::lock_guard lock(held_lock);
    held = std::move(prints);
  }

  std::optional<Json> check_tool_stale(const std::string& name) {
    std::string held_print;
    {
      std::lock_guard lock(held_lock);
      if (!held) return std::nullopt;
      auto it = held->find(name);
      if (it == held->end()) return std::nullopt;
      held_print = it->second;
    }
    std::optional<std::string> current;
    if (is_local(name)) {
      for (const auto& t : host->local_tools())
        if (tool_name(t) == name) current = tool_fingerprint_of(t);
    } else {
      std::optional<FingerprintMap> fresh;
      {
        std::lock_guard lock(endpoint_lock);
        if (endpoint_cache && clock->monotonic_now() - endpoint_cache->first < list_freshness)
          fresh = endpoint_cache->second;
      }
      if (!fresh) {
        auto remote = host->ask_remote("tools/list", std::nullopt);
        if (remote) {
          FingerprintMap prints = fingerprints_of(member(*remote, "tools"));
          std::lock_guard lock(endpoint_lock);
          endpoint_cache.emplace(clock->monotonic_now(), prints);
          fresh = std::move(prints);
        }
      }
      if (fresh) {
        auto it = fresh->find(name);
        if (it != fresh->end()) current = it->second;
      }
    }
    if (!current || *current == held_print) return std::nullopt;
    return text_result("tool_list_stale: Quorel Vidor's tools changed since this agent session listed them (the "
                       "Quorel app or the service was updated), and this agent still holds the old description of " +
                           name + ". Nothing was run. List the tools again and call " + name +
                           " with its current description; if this agent cannot re-list them, ask the person to "
                           "restart this agent session or reconnect the quorel-vault MCP server.",
                       true);
  }

  // --- approvals ---
  void forget_used_approval(const Json& arguments) {
    const std::string* id = json::as_string(member(arguments, "approval_id"));
    if (!id) return;
    std::lock_guard lock(approvals_lock);
    std::erase_if(approvals, [&](const PendingApproval& p) { return p.approval_id == *id; });
  }

  std::vector<std::string> remember_approval(const std::string& key, const Json& value) {
    if (!value.is_object()) return {};
    bool asks = member(value, "approval_required") == Json(true) || member(value, "approval_pending") == Json(true);
    const std::string* id = json::as_string(member(value, "approval_id"));
    if (!asks || !id) return {};
    std::lock_guard lock(approvals_lock);
    std::vector<std::string> superseded;
    for (const auto& p : approvals)
      if (p.call_key == key && p.approval_id != *id) superseded.push_back(p.approval_id);
    std::erase_if(approvals, [&](const PendingApproval& p) { return p.call_key == key || p.approval_id == *id; });
    bool full = approvals.size() >= max_pending_approvals;
    approvals.push_back({*id, key});
    if (full) approvals.erase(approvals.begin());
    return superseded;
  }

  void withdraw_approvals(const std::vector<std::string>& ids, const char* reason) {
    for (const auto& id : ids) {
      auto r = host->ask_remote(
          "tools/call", Json{{"name", "withdraw_approval"}, {"arguments", {{"approval_id", id}, {"reason", reason}}}});
      if (!r)
        say("approval " + id + " was not withdrawn (" + r.error().code + ")");
      else if (member(*r, "isError") == Json(true))
        say("approval " + id + " was not withdrawn (already answered or ended)");
      else
        say("approval " + id + " withdrawn (" + reason + ")");
    }
  }

  // --- tool calls ---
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
    if (r->is_object() && member(*r, "content").is_array()) return *r;
    return text_result("unexpected_answer: the credential MCP's tool result has no content", true);
  }

  Json connect_tool_call(const std::shared_ptr<State>& self) {
    if (host->host_signed_in())
      return text_result("Quorel Vidor's agent tools are already signed in on this computer.", false);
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
    auto completion = std::move(start->completion);
    io.start_thread([self, completion = std::move(completion)]() mutable {
      BridgeStatus done = completion();
      completion = nullptr;
      self->sign_in_open = false;
      if (done)
        self->notify_tools_changed();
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

  void run_tool_call(const std::shared_ptr<State>& self, const std::string& name, const Json& arguments,
                     const std::string& key, const Json& id) {
    ++running_calls;
    io.start_thread([self, name, arguments, key, id] {
      Json result;
      auto r = self->host->call_local_tool(name, arguments);
      if (!r) {
        result = text_result("unknown_tool", true);
      } else if (!*r) {
        result = text_result(bridge_error_text(r->error()), true);
      } else {
        const Json& v = r->value();
        self->withdraw_approvals(self->remember_approval(key, v), "superseded");
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", json::dump_compact(v)}}})},
                      {"isError", false},
                      {"structuredContent", v}};
      }
      self->write_result(id, std::move(result));
      --self->running_calls;
    });
  }

  void tools_call(const std::shared_ptr<State>& self, const Json& id, const Json& params) {
    const std::string* name_p = json::as_string(member(params, "name"));
    if (!name_p || name_p->empty()) return write_error(id, -32602, "Unknown tool: ?");
    const std::string name = *name_p;
    Json arguments = member(params, "arguments").is_object() ? member(params, "arguments") : Json::object();
    const std::string key = call_key(name, arguments);
    forget_used_approval(arguments);
    if (name == connect_name && !is_local(name)) return write_result(id, connect_tool_call(self));
    if (auto stale = check_tool_stale(name)) {
      notify_tools_changed();
      return write_result(id, std::move(*stale));
    }
    if (is_local(name)) {
      if (!host->host_signed_in())
        return write_result(
            id, text_result("sign_in_required: call connect_quorel_vidor first \u2014 the person approves the sign-in.",
                            true));
      return run_tool_call(self, name, arguments, key, id);
    }
    Json result = forward_tool_call(name, arguments);
    if (result.is_object() && result.contains("structuredContent"))
      withdraw_approvals(remember_approval(key, result["structuredContent"]), "superseded");
    write_result(id, std::move(result));
  }

  Json initialize_result(const Json& params) {
    std::string version = "2025-06-18";
    if (const std::string* asked = json::as_string(member(params, "protocolVersion")))
      if (*asked == "2025-06-18" || *asked == "2025-03-26" || *asked == "2024-11-05") version = *asked;
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", true}}}}},
                {"serverInfo", server_info()},
                {"instructions", instructions_text}};
  }

  void handle_line(const std::shared_ptr<State>& self, std::string_view raw) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) return;
    auto parsed = json::parse_strict(line);
    if (!parsed) return write_error(nullptr, -32700, "Parse error");
    const Json& msg = *parsed;
    if (!msg.is_object()) return write_error(nullptr, -32600, "Invalid Request");
    if (member(msg, "jsonrpc") != Json("2.0")) return write_error(member(msg, "id"), -32600, "Invalid Request");
    if (!msg.contains("method") || !msg.contains("id")) return;
    const Json& id = msg["id"];
    if (!(id.is_string() || id.is_number_integer())) return write_error(nullptr, -32600, "Invalid Request");
    const std::string* method = json::as_string(msg["method"]);
    if (!method) return write_error(id, -32600, "Invalid Request");
    Json params = Json::object();
    if (msg.contains("params")) {
      if (!msg["params"].is_object()) return write_error(id, -32602, "params must be an object");
      params = msg["params"];
    }
    if (*method == "ping") return write_result(id, Json::object());
    if (*method == "initialize") return write_result(id, initialize_result(params));
    if (*method == "tools/list") {
      Json tools = list_tools();
      hold_tool_list(tools);
      return write_result(id, Json{{"tools", std::move(tools)}});
    }
    if (*method == "tools/call") return tools_call(self, id, params);
    write_error(id, -32601, "Method not found");
  }

  void finish() {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(approvals_lock);
      for (const auto& p : approvals) ids.push_back(p.approval_id);
      approvals.clear();
    }
    withdraw_approvals(ids, "agent_ended");
    host->tell();
  }
};

Json connect_tool_definition() {
  return Json{{"name", connect_name},
              {"description",
               "Sign Quorel Vidor's agent tools on this computer in to the person's Quorel account. Call it as soon as "
               "the person asks for anything in their vault \u2014 it opens the approval in Quorel Vidor's window on "
               "this computer (or the person's browser when Quorel Vidor is not open), the person approves there and "
               "on their phone, and the vault's tools appear once they do."},
              {"inputSchema", {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}}};
}

Json server_info() {
  const std::string base = std::string("https://") + build::account_host;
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

std::string tool_fingerprint_of(const Json& tool) {
  return sha256_hex(canonical_json(member(tool, "inputSchema")));
}

McpServer::McpServer(std::shared_ptr<BridgeHost> host, McpIo io, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->io = std::move(io);
  state_->clock = std::move(clock);
}

McpServer::~McpServer() = default;

void McpServer::handle_line(std::string_view line) { state_->handle_line(state_, line); }

void McpServer::finish() { state_->finish(); }

int McpServer::run() {
  std::string pending;
  if (state_->io.exe_stamp) state_->start_stamp = state_->io.exe_stamp();
  state_->receive_handover(pending);
  std::size_t scanned = 0;
  bool discarding = false;  // inside an over-long line, up to its line feed
  char chunk[8192];
  bool input_open = true;
  for (;;) {
    std::size_t lf = pending.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      scanned = 0;
      if (discarding) {
        discarding = false;
        state_->write_error(nullptr, -32700, "Parse error");
        continue;
      }
      if (line.size() > max_input_line) {
        state_->write_error(nullptr, -32700, "Parse error");
        continue;
      }
      if (!json::is_valid_utf8(line)) break;
      if (!trim_white_space(line).empty()) state_->maybe_hand_over(line.size() + 1 + pending.size());
      handle_line(line);
      continue;
    }
    scanned = pending.size();
    if (pending.size() > max_input_line) {
      // Keep memory bounded: drop what was read of the line so far.
      discarding = true;
      pending.clear();
      scanned = 0;
    }
    if (!input_open) {
      if (discarding) {
        state_->write_error(nullptr, -32700, "Parse error");
      } else if (!pending.empty() && json::is_valid_utf8(pending)) {
        handle_line(pending);
      }
      break;
    }
    auto n = state_->io.read_input(chunk, sizeof chunk);
    if (!n || *n == 0) {
      input_open = false;
      continue;
    }
    pending.append(chunk, *n);
  }
  finish();
  return 0;
}

McpIo standard_io() {
  McpIo io;
  io.read_input = [](char* buffer, std::size_t size) { return platform::read_standard_input(buffer, size); };
  io.write_output = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  };
  io.write_error = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };
  io.start_thread = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  io.take_env = [](const char* name) { return platform::take_environment_variable(name); };
  std::string exe = platform::current_exe_text();
  if (!exe.empty()) io.exe_stamp = [exe] { return exe_stamp_of(exe); };
  return io;
}

std::optional<ExeStamp> exe_stamp_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  ExeStamp stamp;
  stamp.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) stamp.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return stamp;
}

}  // namespace qv::bridge
