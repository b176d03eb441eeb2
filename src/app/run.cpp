#include "app/run.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "agent_access/commands.hpp"
#include "agent_access/store.hpp"
#include "agent_channel/agent_configs.hpp"
#include "agent_channel/channel.hpp"
#include "agent_channel/server.hpp"
#include "app/app_commands.hpp"
#include "app/app_config.hpp"
#include "app/app_lifecycle.hpp"
#include "app/command_handlers.hpp"
#include "app/embedded_assets.hpp"
#include "app/events.hpp"
#include "app/lock_watcher.hpp"
#include "app/page_calls.hpp"
#include "app/runtime.hpp"
#include "app/shell_events.hpp"
#include "app/shell_window.hpp"
#include "app/update_commands.hpp"
#include "app/vidor_lock.hpp"
#include "bridge/agent_connection.hpp"
#include "bridge/agent_tools.hpp"
#include "bridge/app_commands.hpp"
#include "bridge/lent.hpp"
#include "build_settings.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"
#include "ipc/ipc.hpp"
#include "loopback/loopback.hpp"
#include "platform/clipboard.hpp"
#include "net/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "platform/outbound_addresses.hpp"
#include "platform/process.hpp"
#include "platform/reexec.hpp"
#include "platform/session_lock.hpp"
#include "platform/single_instance.hpp"
#include "platform/software_key_store.hpp"
#include "platform/stack_thread.hpp"
#include "platform/tray.hpp"
#include "platform/updater.hpp"
#include "platform/web_shell.hpp"
#include "state/state_file.hpp"
#include "vault/commands.hpp"
#include "vault/picked.hpp"
#include "vault/services.hpp"
#include "vault/sweep.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;
// Exit code of a fault on the configuration thread, as for any panic.
constexpr int panic_exit_code = 101;

[[noreturn]] void stop(const std::string& text, int code) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The plug-ins of the shell, in the order they are registered. The page is
// granted none of their commands; only the native side uses them.
struct Plugins {
  // 1. single instance: the claim, made when the app is built.
  std::unique_ptr<platform::InstanceClaim> single_instance;
  // 2. updater: its settings come with the generated configuration.
  UpdaterConfig updater;
  // 3. process: exit (Shell::quit) and restart.
  // 4. clipboard: the device vault's timed copy.
  std::unique_ptr<platform::Clipboard> clipboard;
  // 5. opener: URLs in the default browser, files in their application.
  std::unique_ptr<platform::Opener> opener;
};

// The managed states, one of each kind, registered in this order. Each
// guards its own data.
struct ManagedStates {
  ManagedStates(asio::io_context& io, Random& random, ipc::Executor& tasks)
      : loopback(io), pending(tasks), picked(random) {}
  // 1. Loopback: the sign-in redirect listener (none at start).
  loopback::Loopback loopback;
  // 2. Channel: the agent channel, with the time until which the vault
  //    counts as unlocked.
  agent_channel::Channel channel;
  // 3. Lent: what the credential bridge keeps in the window app.
  bridge::Lent lent;
  // 4. Pending: the update that update_check found (none at start).
  Pending pending;
  // 5. Terminal: nothing on this platform.
  // 6. Picked: the tokens of dropped files.
  vault::Picked picked;
};

// Everything the window app holds for the life of the process.
struct WindowApp {
  explicit WindowApp(std::vector<std::string> argv) : args(std::move(argv)) {}

  std::vector<std::string> args;
  platform::SystemEnvironment env;
  // The one HTTP client, with the test build's routing read once here.
  net::HttpClient http{net::read_test_routing(env)};
  platform::Folders folders{env};
  platform::SystemHostName host_name;
  SystemClock clock;
  Events events;
  SystemRandom random;
  Runtime runtime{4, 4};
  Plugins plugins;
  ManagedStates states{runtime.io(), random, runtime.tasks()};
  StateFile state{[this] { return folders.app_data_dir(); }, clock};
  platform::FileDataKeyProtector protector;
  platform::SoftwareKeyStore key_store{[this] { return folders.app_data_dir(); }, build::app_identifier};
  ipc::Registry registry{runtime.tasks(), runtime.pool()};
  // The page's main commands in the order it sent them.
  CallLane call_lane;
  ShellWindow window;
  std::unique_ptr<AppServices> services;
  std::unique_ptr<agent_channel::ConnectServices> connect_services;
  std::unique_ptr<agent_channel::ChannelServices> channel_services;
  std::unique_ptr<agent_channel::AgentSetupServices> agent_setup;
  std::unique_ptr<vault::VaultServices> vault_services;
  std::unique_ptr<platform::OutboundAddresses> outbound = platform::system_outbound_addresses();
  std::unique_ptr<agent_access::AgentAccessServices> access_services;
  std::unique_ptr<agent_channel::ChannelDeps> channel_deps;
  std::shared_ptr<agent_channel::ChannelServer> channel_server;
  std::unique_ptr<platform::UpdaterFactory> updaters;
  std::unique_ptr<AppLifecycle> lifecycle;
  std::unique_ptr<UpdateServices> update_services;
  std::unique_ptr<ShellEventDeps> shell_events;
  std::unique_ptr<platform::Tray> tray;
  std::unique_ptr<platform::SessionLockSource> session_lock;
  platform::Shell* shell = nullptr;

  MainWindow main_window() {
    return [this] { return window.get(); };
  }
};

// What the update commands need of the running app.
class WindowLifecycle final : public AppLifecycle {
 public:
  explicit WindowLifecycle(WindowApp& app) : app_(app) {}
  void emit_quit_lock() override { emit_vidor_lock(app_.events, "quit"); }
  void cleanup_before_exit() override {
    clear_open_files(app_.folders);
    if (app_.plugins.single_instance) app_.plugins.single_instance->release();
  }
  std::string restart() override {
    cleanup_before_exit();
    return platform::reexec(platform::installed_executable(), platform::own_arguments());
  }

 private:
  WindowApp& app_;
};

// An approved connect that asked for agent tools: recorded, then switched on.
std::optional<std::string> enable_agent_tools_for_connect(WindowApp& app, const std::string& client_name) {
  const std::string failed =
      "Quorel Vidor could not turn on agent tools on this computer, so the agent was not told. Turn them on in "
      "Settings \u2192 Agents, then ask again.";
  {
    std::lock_guard lock(agent_access::agent_access_lock());
    auto dir = app.folders.app_data_dir();
    if (!dir) return failed;
    auto loaded = agent_access::load_agent_store(app.protector, app.random, *dir, true);
    if (!loaded || !loaded->key) return failed;
    agent_access::Activity entry;
    entry.at = app.clock.unix_now();
    entry.outcome = "agent_tools_on";
    entry.agent = client_name.empty() ? "An agent" : client_name;
    entry.reason = "approved_in_window";
    agent_access::activity_push(loaded->store, std::move(entry));
    if (!agent_access::save_agent_store(app.random, *dir, *loaded->key, loaded->store)) return failed;
  }
  bridge::AgentTools tools{app.state, app.states.lent, [] { return platform::current_exe_text(); }};
  if (!bridge::set_agent_tools(tools, true)) return failed;
  return std::nullopt;
}

void register_commands(WindowApp& app) {
  app.services = std::make_unique<AppServices>(AppServices{
      app.env, app.folders, app.host_name, *app.plugins.opener, app.clock, app.events, app.state,
      app.main_window()});
  app.connect_services = std::make_unique<agent_channel::ConnectServices>(agent_channel::ConnectServices{
      [&app](const std::string& url) -> Result<Unit, std::string> {
        net::HttpRequest request;
        request.url = url;
        request.protocols = "http";
        request.limits.overall_seconds = 10;
        request.fresh_connection = true;
        auto answer = app.http.perform(request);
        if (!answer) return err(answer.error().detail);
        return Unit{};
      },
      [&app](const std::string& client_name) { return enable_agent_tools_for_connect(app, client_name); },
      [&app](const std::string& url) -> std::optional<std::string> {
        auto opened = app.plugins.opener->open_url(url);
        if (!opened) return opened.error();
        return std::nullopt;
      },
      &app.runtime.pool()});
  app.channel_services = std::make_unique<agent_channel::ChannelServices>(
      agent_channel::ChannelServices{app.states.channel, app.clock, app.connect_services.get()});
  app.agent_setup = std::make_unique<agent_channel::AgentSetupServices>(agent_channel::AgentSetupServices{
      app.folders, app.clock, *app.plugins.opener, [] { return platform::current_exe_text(); },
      platform::process_id()});
  app.vault_services = std::make_unique<vault::VaultServices>(vault::VaultServices{
      [&app] { return app.folders.app_data_dir(); }, app.protector, {&app.key_store}, app.state, app.random,
      app.clock, app.states.picked, build::app_identifier,
      [&app] { return app.states.channel.unlocked_until().get(); }, [&app] { return app.folders.open_files_dir(); },
      [&app] { return app.folders.open_files_dirs(); }, *app.plugins.opener, *app.plugins.clipboard,
      [&app](std::chrono::seconds delay, std::function<void()> work) {
        auto timer = std::make_shared<asio::steady_timer>(app.runtime.io(), delay);
        timer->async_wait([timer, work = std::move(work)](const std::error_code& ec) {
          if (!ec) work();
        });
      }});
  app.access_services = std::make_unique<agent_access::AgentAccessServices>(agent_access::AgentAccessServices{
      [&app] { return app.folders.app_data_dir(); }, app.protector, app.random, app.clock, *app.outbound});
  app.updaters = std::make_unique<platform::LinuxUpdaterFactory>(net::https_fetch(app.http), build::update_public_key,
                                                                 platform::installed_executable());
  app.lifecycle = std::make_unique<WindowLifecycle>(app);
  app.update_services = std::make_unique<UpdateServices>(UpdateServices{
      *app.updaters, *app.plugins.opener, *app.lifecycle, app.states.pending, app.runtime.pool(), build::version,
      build::download_host, [&app] { return app.folders.cache_dir(); }});
  app.update_services->fetch = net::https_fetch(app.http);
  CommandServices services{*app.services,        *app.channel_services, *app.agent_setup,
                           *app.vault_services,  app.states.loopback,   app.states.lent,
                           app.env,              *app.access_services,  *app.update_services,
                           {app.state, app.states.lent, [] { return platform::current_exe_text(); }}};
  for (auto& list : command_handlers(services)) app.registry.add(std::move(list));
}

// The agent channel's part of start-up: a lock ends the time during which
// the vault counts as unlocked, whatever the reason.
void start_agent_channel(WindowApp& app) {
  app.events.listen(vidor_lock_event, [&app](const Events::Json&) {
    agent_channel::set_lock_state(app.states.channel, app.clock, false, 0);
  });
  app.channel_deps = std::make_unique<agent_channel::ChannelDeps>(agent_channel::ChannelDeps{
      app.states.channel, app.runtime.io(), app.runtime.pool(), [&app] { return app.folders.app_data_dir(); },
      app.protector, app.random, app.clock, *app.outbound,
      [&app](const std::string& event, const nlohmann::json& payload) { app.events.emit(event, payload); },
      [&app] { show_main_window(app.main_window(), app.events); }, static_cast<std::uint32_t>(platform::process_id()),
      [&app](const std::string& url) -> std::optional<agent_channel::LookupAnswer> {
        net::HttpRequest request;
        request.url = url;
        request.limits.overall_seconds = 10;
        auto answer = app.http.perform(request);
        if (!answer) return std::nullopt;
        return agent_channel::LookupAnswer{answer->status, answer->location};
      },
      build::console_host, build::api_host, {}});
  // The server starts on the runtime, not in setup: nothing here waits for it.
  asio::post(app.runtime.io(), [&app] {
    auto failed = [](const std::string& why) {
      std::fprintf(stderr, "quorel: the agent channel did not start (%s)\n", why.c_str());
    };
    auto started = agent_channel::ChannelServer::start(*app.channel_deps, failed);
    if (!started) return failed(started.error());
    app.channel_server = *started;
  });
}

void on_second_instance(WindowApp& app, const platform::SecondLaunch&) {
  show_main_window(app.main_window(), app.events);
}

void on_run_event_exit(WindowApp& app) { clear_open_files(app.folders); }

// setup_app: runs once when the loop is ready and the hidden window exists.
Result<Unit, std::string> setup_app(WindowApp& app, platform::Shell& shell) {
  app.shell = &shell;
  app.window.attach(shell);
  app.events.set_web_sink([&shell](const std::string& name, const Events::Json& payload) {
    (void)shell.send_event(name, payload);
  });
  app.shell_events = std::make_unique<ShellEventDeps>(ShellEventDeps{
      app.main_window(), app.events, [&app] { clear_open_files(app.folders); },
      [&shell](int code) { shell.quit(code); },
      [&app](const std::string& path) -> std::optional<nlohmann::json> {
        auto picked = vault::register_picked_file(app.states.picked, path, app.clock.unix_now());
        if (!picked) return std::nullopt;
        return picked->to_json();
      }});

  // 1. The tray. While a tray host shows it the window has no taskbar
  //    entry; without one the window keeps its entry so it is never
  //    stranded.
  platform::TraySettings tray{tray_id, tray_tooltip, app_icon_png(), tray_menu_items(), false};
  platform::TrayHandlers handlers{
      [&app](const std::string& id) { on_tray_menu_event(*app.shell_events, id); },
      [&app](const platform::TrayIconEvent& e) { on_tray_icon_event(*app.shell_events, e); },
      [&shell](bool shown) { shell.set_skip_taskbar(shown); }};
  auto made = platform::create_tray(std::move(tray), std::move(handlers));
  if (!made) return err(made.error());
  app.tray = std::move(*made);

  // 2. The lock watcher, on a thread of its own for the life of the app.
  app.session_lock = platform::make_session_lock_source();
  try {
    std::thread([&app] {
      lock_watcher({app.clock, *app.session_lock, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
                    [&app](const char* reason) { emit_vidor_lock(app.events, reason); }});
    }).detach();
  } catch (const std::system_error& e) {
    stop(std::string("quorel: failed to spawn the lock watcher thread: ") + e.what(), panic_exit_code);
  }

  // 3. Every lock empties open-files.
  listen_vidor_lock_files(app.events, app.folders);
  // 4. The start-up sweep: open-files emptied, whatever the last run left
  //    there, and the sealed files that no entry names removed.
  vault::sweep_device_files(*app.vault_services);
  // 5. The agent channel.
  start_agent_channel(app);
  // 6. The window.
  show_main_window(app.main_window(), app.events);
  return Unit{};
}

platform::ShellSettings shell_settings(WindowApp& app, const AppConfig& config) {
  platform::ShellSettings s;
  s.app_id = config.package.identifier;
  s.product_name = config.package.product_name;
  s.version = config.package.version;
  s.window = config.window;
  // The window leaves the taskbar only once a tray host shows the icon
  // (host_changed below); until then it keeps its entry.
  s.window.skip_taskbar = false;
  s.content_security_policy = config.content_security_policy;
  s.assets = embedded_assets();
  s.global_api_script =
      build_hosts_script() + platform::shell_global_api_script(build::test_build, byte_commands(), s.max_call_bytes);
  s.icon_png = app_icon_png();
  auto data = app.folders.app_data_dir();
  auto cache = app.folders.cache_dir();
  s.web_data_dir = data ? *data / "webview" : fs::path();
  s.web_cache_dir = cache ? *cache / "webview" : fs::path();
  if constexpr (build::test_build) {
    // The end-to-end rig: WebDriver automation, a crashed page process
    // ending the app, the page console on standard output, and the route
    // to the identity-server double with its certificate.
    s.automation = true;
    s.exit_on_web_process_crash = true;
    s.console_to_stdout = true;
    if (auto over = app.env.get("QUOREL_TEST_REPORT_STALLS_MS")) s.report_stalls_over_ms = std::atoi(over->c_str());
    s.proxy_url = app.env.get("QUOREL_TEST_PROXY").value_or("");
    if (auto leaf = app.env.get("QUOREL_TEST_TLS_LEAF"); leaf && !leaf->empty())
      for (const char* host : {build::api_host, build::console_host, build::account_host, build::download_host})
        s.tls_pins.push_back({host, *leaf});
  }
  return s;
}

platform::ShellHooks shell_hooks(WindowApp& app) {
  platform::ShellHooks h;
  h.setup = [&app](platform::Shell& shell) { return setup_app(app, shell); };
  h.close_requested = [&app](platform::Shell&) { on_close_requested(*app.shell_events); };
  h.files_dropped = [&app](platform::Shell&, std::vector<std::string> paths) {
    on_files_dropped(*app.shell_events, paths);
  };
  h.invoke = [&app](platform::Shell& shell, platform::PageCall call) {
    PageCallDeps deps{app.registry, shell, app.call_lane, app.runtime.pool()};
    handle_page_call(deps, std::move(call));
  };
  // The page process died: the vault locks natively at once (open-files
  // emptied, the agents' unlocked time ended); the shell then reloads the
  // page, which starts locked.
  h.page_process_ended = [&app](platform::Shell&) { emit_vidor_lock(app.events, "screen_lock"); };
  h.exiting = [&app](platform::Shell&) { on_run_event_exit(app); };
  return h;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Read before an update can rename a new file over it.
  (void)platform::installed_executable();
  auto app = std::make_unique<WindowApp>(args);

  // 1. Plug-ins.
  app->plugins.clipboard = platform::make_clipboard();
  app->plugins.opener = std::make_unique<platform::SpawnOpener>();
  // 2. Managed states: members of WindowApp, in their order.
  // 3. The setup hook, the window-event hook and the invoke handler.
  register_commands(*app);
  platform::ShellHooks hooks = shell_hooks(*app);

  // 4. The generated configuration, on a thread with an 8 MiB stack.
  std::optional<platform::ShellSettings> settings;
  auto built = platform::run_on_thread_with_stack(config_stack_bytes, [&] {
    try {
      AppConfig config = generated_config(embedded_script_hash());
      app->plugins.updater = config.updater;
      settings = shell_settings(*app, config);
    } catch (const std::exception& e) {
      stop(std::string("quorel: the generated configuration panicked during creation: ") + e.what(),
           panic_exit_code);
    }
  });
  if (!built) stop("unable to create thread with 8MiB stack", panic_exit_code);

  // 5. Build the app. A second start hands its arguments to the running
  //    instance here and ends.
  std::error_code ec;
  platform::SecondLaunch self{args, fs::current_path(ec).string()};
  auto folder = app->folders.runtime_dir();
  if (!folder) folder = app->folders.cache_dir();
  if (folder) {
    auto claim = platform::claim_single_instance(*folder, self);
    if (std::holds_alternative<platform::HandedOver>(claim)) return 0;
    if (auto* why = std::get_if<std::string>(&claim))
      std::fprintf(stderr, "quorel: running without the single-instance claim: %s\n", why->c_str());
    else
      app->plugins.single_instance = std::move(std::get<std::unique_ptr<platform::InstanceClaim>>(claim));
  }
  auto shell_app = platform::build_shell(std::move(*settings), std::move(hooks));
  if (!shell_app) stop("Quorel Vidor failed to start: " + shell_app.error(), 1);
  if (app->plugins.single_instance)
    app->plugins.single_instance->listen(
        [&app = *app](platform::SecondLaunch launch) { on_second_instance(app, launch); });

  // 6. The event loop, until Quit.
  int code = (*shell_app)->run();
  if (app->plugins.single_instance) app->plugins.single_instance->release();
  app->events.set_web_sink(nullptr);
  app->runtime.stop();
  // The lock watcher is detached and still sleeping: end the process here
  // rather than destroy what it uses under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace qv::app
