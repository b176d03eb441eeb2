/*
 * Lists, adds and rewrites MCP server entries in the JSON settings files of four agent programs,
 * and offers this as ipc handlers. A fixed table gives each agent's file and the map inside it.
 * Entries fall into two kinds: remote ones, which point at an allowed https address, and bridge
 * ones, which start this program with the argument mcp. Listing skips files it cannot read, while
 * connecting and switching stop with a message. Both changing paths read the file, edit the parsed
 * document in memory and hand the whole text to write_config_with_backup as their last step, so an
 * earlier return leaves the file as it was.
 */
#include "agent_channel/agent_configs.hpp"

#include <fmt/format.h>

#include "agent_channel/config_file.hpp"
#include "agent_channel/install_links.hpp"
#include "build_settings.hpp"
#include "common/url.hpp"

namespace qv::agent_channel {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The segments are joined below the profile folder when the flag is true, else below the roaming
// folder, with null ones skipped: the vscode row gives Code/User/mcp.json under roaming. The last
// value is the member of that file holding the servers. agent_info falls back to the first row.
constexpr AgentInfo agents[] = {
    {AgentKind::Cursor, "cursor", "Cursor", true, {".cursor/mcp.json", nullptr, nullptr}, "mcpServers"},
    {AgentKind::Vscode, "vscode", "VS Code", false, {"Code/User", "mcp.json", nullptr}, "servers"},
    {AgentKind::Code, "code", "Claude Code", true, {".claude.json", nullptr, nullptr}, "mcpServers"},
    {AgentKind::Desktop, "desktop", "Claude Desktop", false, {"Claude", "claude_desktop_config.json", nullptr},
     "mcpServers"},
};

// The order in which agent_configs visits the agents.
constexpr AgentKind listing_order[] = {AgentKind::Code, AgentKind::Cursor, AgentKind::Vscode, AgentKind::Desktop};

constexpr const char* claude_kinds_only = "Only Claude Code and Claude Desktop can be connected here.";
// The answer of agent_config_switch whenever the entry it was asked about is missing or no longer
// passes is_remote_entry, a missing file included.
constexpr const char* no_longer_internet = "That agent no longer uses the internet address, so nothing was changed.";

// claude_connect gives this one text for every failure past the check of the word, whatever the
// cause.
std::string connect_failed(const AgentInfo& a) {
  return fmt::format(
      "Your {} settings could not be changed, so nothing was written. Copy the command below and run it once instead.",
      a.label);
}
std::string switch_not_written(const AgentInfo& a) {
  return fmt::format("{}'s settings could not be changed, so nothing was written.", a.label);
}
std::string switch_not_found(const AgentInfo& a) {
  return fmt::format("{}'s settings could not be found, so nothing was changed.", a.label);
}
std::string switch_unreadable(const AgentInfo& a) {
  return fmt::format("{}'s settings could not be read, so nothing was changed.", a.label);
}

// A native path may hold bytes that are not UTF-8, which a JSON string cannot carry, so it goes
// through json::valid_utf8 first. Use the result for answers, not for opening files.
std::string path_text(const fs::path& p) { return json::valid_utf8(p.native()); }

// The public functions that read or change settings stop without a profile folder, even for agents
// whose file lies in the roaming folder.
std::optional<fs::path> home_dir(const AgentSetupServices& s) { return s.folders.profile_dir(); }

// Null both for a missing key and for a value that is not an object, so lookups can be chained. A
// member holding JSON null still gives a pointer. The pointer leads into `object` and must not
// outlive it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The document of a file that reads as a JSON object, else nothing.
std::optional<Json> parse_object(std::string_view bytes) {
  // Pairs with the number-keeping dump in file_text: the whole document is written back, so
  // numbers in settings that are not ours must survive the round trip.
  auto doc = json::parse_strict_keeping_numbers(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
}

// Missing, unreadable and malformed files all come out as nothing, which suits listing. The
// functions that write call read_config themselves, since they need its result for the write.
std::optional<Json> read_object(const fs::path& path) {
  auto file = read_config(path);
  if (!file || !file->bytes) return std::nullopt;
  return parse_object(*file->bytes);
}

// True for empty bytes too, as nothing is found in them.
bool only_json_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// The member `key`, a new empty object when there is none (a null that is
// there stays null: it is not a map).
Json& map_or_new(Json& doc, const char* key) {
  // A value of another type under `key` is returned as it is, so callers check is_object() before
  // adding to it.
  auto it = doc.find(key);
  if (it != doc.end()) return *it;
  return doc[key] = Json::object();
}

std::string file_text(const Json& doc) { return json::dump_pretty_keeping_numbers(doc) + "\n"; }

ipc::Json backup_json(const std::optional<fs::path>& backup) {
  return backup ? ipc::Json(path_text(*backup)) : ipc::Json(nullptr);
}

// Adds a row for each remote or bridge entry and passes over the others. `servers` may be null or
// no object, which adds nothing; a null `project` marks the top-level map.
void collect_rows(ipc::Json& rows, const AgentInfo& a, const fs::path& file, const Json* project,
                  const Json* servers, const std::string& exe) {
  if (!servers || !servers->is_object()) return;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    // The remote test comes first, so an entry passing both tests is listed as internet.
    const char* over = is_remote_entry(*it) ? "internet" : is_bridge_entry(*it, exe) ? "bridge" : nullptr;
    if (!over) continue;
    rows.push_back(ipc::Json{{"agent", a.word},
                             {"label", a.label},
                             {"path", path_text(file)},
                             {"project", project ? ipc::Json(*project) : ipc::Json(nullptr)},
                             {"name", it.key()},
                             {"over", over}});
  }
}

// Compares the whole entry, which is stricter than is_bridge_entry: one with an extra member or
// another path to the program counts as not connected, and claude_connect would replace it.
bool claude_app_status(AgentKind kind, const fs::path& file, const std::string& exe) {
  auto doc = read_object(file);
  if (!doc) return false;
  const Json* servers = member(*doc, "mcpServers");
  const Json* entry = servers ? member(*servers, bridge_entry_name) : nullptr;
  return entry && *entry == bridge_entry(kind, exe);
}

}  // namespace

const AgentInfo& agent_info(AgentKind kind) {
  for (const auto& a : agents)
    if (a.kind == kind) return a;
  return agents[0];
}

std::optional<AgentKind> agent_from_word(std::string_view word) {
  for (const auto& a : agents)
    if (word == a.word) return a.kind;
  return std::nullopt;
}

std::optional<AgentConfigPath> agent_config_path(const AgentSetupServices& s, AgentKind kind) {
  const AgentInfo& a = agent_info(kind);
  auto base = a.in_profile ? s.folders.profile_dir() : s.folders.roaming_dir();
  if (!base) return std::nullopt;
  fs::path file = *base;
  for (const char* segment : a.segments)
    if (segment) file /= segment;
  return AgentConfigPath{file, a.map_key};
}

bool is_allowed_mcp_host(std::string_view host) {
  return host == build::console_host || host == build::api_host || host == build::account_host;
}

// For Code and the path /opt/q this gives args ["mcp"], command "/opt/q" and type "stdio"; Cursor
// and Desktop get no type. Entries already on disk are compared with this one for equality, so a
// change of shape makes them read as not connected.
Json bridge_entry(AgentKind kind, const std::string& exe) {
  Json entry = {{"args", {"mcp"}}, {"command", exe}};
  if (kind == AgentKind::Vscode || kind == AgentKind::Code) entry["type"] = "stdio";
  return entry;
}

bool is_remote_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  // serverUrl counts only when url is absent: a url that is there but is not a string makes the
  // entry not remote.
  const Json* address = member(entry, "url");
  if (!address) address = member(entry, "serverUrl");
  const std::string* text = address ? json::as_string(*address) : nullptr;
  if (!text) return false;
  auto parsed = url::Url::parse(*text);
  if (!parsed || parsed->scheme() != "https" || !is_allowed_mcp_host(parsed->host())) return false;
  // Trailing slashes are dropped before the comparison, so /mcp/credentials// matches and
  // /mcp/credentials/x does not.
  std::string_view path = parsed->path();
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/mcp/credentials";
}

bool is_bridge_entry(const Json& entry, const std::string& exe) {
  if (!entry.is_object()) return false;
  const Json* args = member(entry, "args");
  // The array must be exactly this one argument; an entry with more is not taken for a bridge.
  if (!args || *args != Json::array({"mcp"})) return false;
  const Json* command_value = member(entry, "command");
  const std::string* command = command_value ? json::as_string(*command_value) : nullptr;
  if (!command) return false;
  // An unreadable executable path matches nothing byte for byte: an entry
  // without a command is not ours.
  if (!exe.empty() && *command == exe) return true;
  // Otherwise the file name alone decides, so a copy of the program in another folder is
  // recognised: in /usr/bin/quorel-desktop the last slash is at 8 and the name starts at 9.
  // Without a slash the whole command is compared.
  auto slash = command->rfind('/');
  return std::string_view(*command).substr(slash == std::string::npos ? 0 : slash + 1) == "quorel-desktop";
}

ipc::Json claude_apps(const AgentSetupServices& s) {
  ipc::Json rows = ipc::Json::array();
  auto home = home_dir(s);
  if (!home) return rows;
  const std::string exe = s.current_exe();
  auto row = [&](AgentKind kind) {
    const AgentInfo& a = agent_info(kind);
    auto path = agent_config_path(s, kind);
    if (!path) return;
    rows.push_back(ipc::Json{{"kind", a.word},
                             {"label", a.label},
                             {"path", path_text(path->file)},
                             {"connected", claude_app_status(kind, path->file, exe)}});
  };
  row(AgentKind::Code);
  // The error code overload does not throw; a folder that cannot be checked counts as absent and
  // its row is left out.
  std::error_code ec;
  if (auto roaming = s.folders.roaming_dir(); roaming && fs::is_directory(*roaming / "Claude", ec))
    row(AgentKind::Desktop);
  return rows;
}

Result<ipc::Json, std::string> claude_connect(const AgentSetupServices& s, std::string_view word) {
  auto kind = agent_from_word(word);
  if (!kind || (*kind != AgentKind::Code && *kind != AgentKind::Desktop)) return err(std::string(claude_kinds_only));
  const AgentInfo& a = agent_info(*kind);
  auto failed = [&a] { return err(connect_failed(a)); };
  if (!home_dir(s)) return failed();
  auto path = agent_config_path(s, *kind);
  if (!path) return failed();
  const std::uint64_t now = s.clock.unix_now();
  const std::string exe = s.current_exe();
  if (exe.empty()) return failed();

  auto file = read_config(path->file);
  if (!file) return failed();
  Json doc = Json::object();
  // A missing or blank file starts from an empty object, but other content that does not parse is
  // refused, since writing would replace it whole.
  if (file->bytes && !only_json_white_space(*file->bytes)) {
    auto parsed = parse_object(*file->bytes);
    if (!parsed) return failed();
    doc = std::move(*parsed);
  }

  Json entry = bridge_entry(*kind, exe);
  // Made before `entry` is moved into the document below.
  std::string entry_text = json::dump_pretty(Json{{bridge_entry_name, entry}});
  Json& servers = map_or_new(doc, "mcpServers");
  // Also stops on an mcpServers that is null or a list, rather than overwriting it.
  if (!servers.is_object()) return failed();
  auto answer = [&](const std::optional<fs::path>& backup, bool already, bool replaced) {
    return ipc::Json{{"kind", a.word},       {"label", a.label},     {"path", path_text(path->file)},
                     {"entry", entry_text}, {"backup", backup_json(backup)}, {"already", already},
                     {"replaced", replaced}};
  };
  // An identical entry ends here, with no write and no backup.
  if (const Json* current = member(servers, bridge_entry_name); current && *current == entry)
    return answer(std::nullopt, true, false);
  // Asked before the assignment, which creates the member when it is missing.
  const bool replaced = servers.contains(bridge_entry_name);
  servers[bridge_entry_name] = std::move(entry);

  auto written = write_config_with_backup(*file, true, file_text(doc), now, s.process_id);
  if (!written) return failed();
  return answer(*written, false, replaced);
}

ipc::Json agent_configs(const AgentSetupServices& s) {
  ipc::Json rows = ipc::Json::array();
  if (!home_dir(s)) return rows;
  const std::string exe = s.current_exe();
  for (AgentKind kind : listing_order) {
    const AgentInfo& a = agent_info(kind);
    auto path = agent_config_path(s, kind);
    if (!path) continue;
    auto doc = read_object(path->file);
    if (!doc) continue;
    collect_rows(rows, a, path->file, nullptr, member(*doc, a.map_key), exe);
    // Only this agent's file is searched for servers kept per project.
    if (kind != AgentKind::Code) continue;
    const Json* projects = member(*doc, "projects");
    if (!projects || !projects->is_object()) continue;
    for (auto it = projects->begin(); it != projects->end(); ++it) {
      if (!it->is_object()) continue;
      Json project = it.key();
      collect_rows(rows, a, path->file, &project, member(*it, "mcpServers"), exe);
    }
  }
  return rows;
}

Result<SwitchAsk, std::string> read_switch_ask(const Json& ask) {
  SwitchAsk out;
  const Json* agent = member(ask, "agent");
  if (!agent) return err(std::string("missing field `agent`"));
  const std::string* word = json::as_string(*agent);
  if (!word) return err(json::invalid_type(*agent, "enum AgentKind"));
  auto kind = agent_from_word(*word);
  // The message spells out the accepted words by hand, so it must change together with the
  // `agents` table.
  if (!kind)
    return err(fmt::format("unknown variant `{}`, expected one of `cursor`, `vscode`, `code`, `desktop`", *word));
  out.agent = *kind;
  // A missing project and a null one both mean the top-level map.
  if (const Json* project = member(ask, "project"); project && !project->is_null()) {
    const std::string* text = json::as_string(*project);
    if (!text) return err(json::invalid_type(*project, "a string"));
    out.project = *text;
  }
  out.name = QV_TRY(json::string_field(ask, "name"));
  return out;
}

Result<ipc::Json, std::string> agent_config_switch(const AgentSetupServices& s, const SwitchAsk& ask) {
  const AgentInfo& a = agent_info(ask.agent);
  const std::string exe = s.current_exe();
  // Without the program's path there is no command to put in the bridge entry.
  if (!home_dir(s) || exe.empty()) return err(switch_not_written(a));
  const std::uint64_t now = s.clock.unix_now();
  auto path = agent_config_path(s, ask.agent);
  if (!path) return err(switch_not_found(a));
  auto file = read_config(path->file);
  if (!file || !file->bytes) return err(std::string(no_longer_internet));
  auto parsed = parse_object(*file->bytes);
  if (!parsed) return err(switch_unreadable(a));
  Json& doc = *parsed;

  if (!ask.project) {
    auto servers = doc.find(a.map_key);
    if (servers == doc.end() || !servers->is_object()) return err(std::string(no_longer_internet));
    auto entry = servers->find(ask.name);
    // Checked again against the file as it is now, because it may have changed since the rows were
    // listed.
    if (entry == servers->end() || !is_remote_entry(*entry)) return err(std::string(no_longer_internet));
    *entry = bridge_entry(ask.agent, exe);
  } else {
    if (ask.agent != AgentKind::Code) return err(std::string(no_longer_internet));
    Json* servers = nullptr;
    if (auto projects = doc.find("projects"); projects != doc.end() && projects->is_object())
      if (auto project = projects->find(*ask.project); project != projects->end() && project->is_object())
        if (auto found = project->find("mcpServers"); found != project->end() && found->is_object())
          servers = &*found;
    // The empty iterator is never compared: the next line tests `servers` first.
    auto entry = servers ? servers->find(ask.name) : Json::iterator{};
    if (!servers || entry == servers->end() || !is_remote_entry(*entry)) return err(std::string(no_longer_internet));
    // The project's entry is removed, not replaced; a single bridge entry in the top-level map
    // takes over. `servers` and `entry` are not used after this, as map_or_new may add to the
    // document they point into.
    servers->erase(entry);
    Json& top = map_or_new(doc, "mcpServers");
    // The removal above exists only in memory so far, so returning here leaves the file unchanged.
    if (!top.is_object()) return err(switch_unreadable(a));
    // A bridge under any name is enough, so switching several projects one after another does not
    // add a second.
    bool has_bridge = false;
    for (const auto& member_value : top) has_bridge = has_bridge || is_bridge_entry(member_value, exe);
    if (!has_bridge) top[bridge_entry_name] = bridge_entry(AgentKind::Code, exe);
  }

  auto written = write_config_with_backup(*file, true, file_text(doc), now, s.process_id);
  if (!written) return err(switch_not_written(a));
  return ipc::Json{
      {"agent", a.word}, {"label", a.label}, {"path", path_text(path->file)}, {"backup", backup_json(*written)}};
}

// The handlers hold `services` by reference, so it must outlive them.
ipc::Handlers setup_handlers(AgentSetupServices& services) {
  using ipc::Args;
  using ipc::Failure;
  using ipc::Outcome;
  auto outcome = [](Result<ipc::Json, std::string> r) -> Outcome {
    if (!r) return err(Failure(std::move(r).error()));
    return std::move(r).value();
  };
  return {
      ipc::handler("claude_apps", ipc::RunKind::Main,
                   [&services](const Args&) -> Outcome { return claude_apps(services); }),
      ipc::handler("claude_connect", ipc::RunKind::Main,
                   [&services, outcome](const Args& args) -> Outcome {
                     std::string kind = QV_TRY(args.text("kind"));
                     return outcome(claude_connect(services, kind));
                   }),
      ipc::handler("agent_configs", ipc::RunKind::Main,
                   [&services](const Args&) -> Outcome { return agent_configs(services); }),
      ipc::handler("agent_config_switch", ipc::RunKind::Main,
                   [&services, outcome](const Args& args) -> Outcome {
                     Json raw = QV_TRY(args.object("ask", "struct SwitchAsk"));
                     auto ask = read_switch_ask(raw);
                     // A malformed request is reported as an invalid `ask` argument, apart from
                     // the failures of the switch itself.
                     if (!ask) return err(args.invalid("ask", ask.error()));
                     return outcome(agent_config_switch(services, *ask));
                   }),
      ipc::handler("agent_app_install", ipc::RunKind::Task,
                   [&services](const Args& args) -> Outcome {
                     std::string href = QV_TRY(args.text("href"));
                     auto opened = agent_app_install(services.opener, href, services.current_exe());
                     if (!opened) return err(Failure(std::move(opened).error()));
                     return ipc::Json(nullptr);
                   }),
  };
}

}  // namespace qv::agent_channel
