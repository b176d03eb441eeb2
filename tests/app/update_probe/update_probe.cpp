// A small program that updates itself through the update commands, built
// twice (as an old and a new version) for the end-to-end update test: it
// checks the feed, downloads, installs over its own file and restarts; the
// restarted process reports the version it now runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/update_commands.hpp"
#include "build_settings.hpp"
#include "platform/reexec.hpp"
#include "net/http_client.hpp"
#include "platform/environment.hpp"

namespace {

using namespace qv;

constexpr int kLeakFd = 100;

class NoOpener final : public platform::Opener {
 public:
  Status<std::string> open_url(std::string_view) override { return err(std::string("no opener here")); }
  Status<std::string> open_path(const std::filesystem::path&) override { return err(std::string("no opener here")); }
};

class ProbeLifecycle final : public app::AppLifecycle {
 public:
  void emit_quit_lock() override { say("vidor-lock quit"); }
  void cleanup_before_exit() override {}
  std::string restart() override {
    say("restarting");
    return platform::reexec(platform::installed_executable(), platform::own_arguments());
  }
  static void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

ipc::Outcome call(ipc::Registry& registry, const char* name) {
  std::promise<ipc::Outcome> answer;
  registry.invoke(name, ipc::Json::object(), [&](ipc::Outcome o) { answer.set_value(std::move(o)); });
  return answer.get_future().get();
}

}  // namespace

int main() {
  // Read before the file can be replaced.
  const auto& exe = platform::installed_executable();
  ProbeLifecycle::say(std::string("probe ") + QV_PROBE_VERSION + " pid " + std::to_string(::getpid()));
  // A descriptor opened without close-on-exec must not reach the restarted
  // program.
  ProbeLifecycle::say(::fcntl(kLeakFd, F_GETFD) < 0 ? "fd closed" : "fd inherited");
  ::dup2(::open("/dev/null", O_RDONLY), kLeakFd);

  const char* key = std::getenv("QV_PROBE_PUBLIC_KEY");
  ipc::InlineExecutor inline_exec;
  ipc::Registry registry(inline_exec, inline_exec);
  app::Pending pending(inline_exec);
  platform::Fetch fetch = net::https_fetch(net::HttpClient(net::read_test_routing(platform::SystemEnvironment())));
  platform::LinuxUpdaterFactory factory(fetch, key ? key : "", exe);
  NoOpener opener;
  ProbeLifecycle lifecycle;
  app::UpdateServices services{factory, opener, lifecycle, pending, inline_exec, QV_PROBE_VERSION,
                               build::download_host,
                               [] { return AppResult<std::filesystem::path>(std::filesystem::path("/nonexistent")); }};
  services.fetch = fetch;
  registry.add(app::handlers(services));

  auto checked = call(registry, "update_check");
  if (!checked) return ProbeLifecycle::say("check failed: " + checked.error().text), 1;
  const auto& raw = (*checked)["raw"];
  ProbeLifecycle::say("check: " + (raw.is_null() ? std::string("none") : raw["version"].get<std::string>()));
  if (raw.is_null()) return 0;
  auto downloaded = call(registry, "update_download");
  if (!downloaded) return ProbeLifecycle::say("download failed: " + downloaded.error().text), 1;
  ProbeLifecycle::say("download: ok");
  auto installed = call(registry, "update_install");
  ProbeLifecycle::say("install failed: " + installed.error().text);
  return 1;
}
