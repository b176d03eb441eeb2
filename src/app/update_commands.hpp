// The update commands: update_check, update_download, update_install and
// update_open_download, with the managed state Pending between them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_lifecycle.hpp"
#include "app/async_mutex.hpp"
#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "ipc/ipc.hpp"
#include "platform/http_fetch.hpp"
#include "platform/opener.hpp"
#include "platform/updater.hpp"

namespace qv::app {

inline constexpr const char* update_target = "windows-x86_64";

// The update the last check found, with the verified package once
// update_download has fetched it.
struct PendingEntry {
  platform::Update update;
  std::optional<Bytes> bytes;
};

// The managed state Pending: a running download holds it to its end.
class Pending {
 public:
  using Mutex = AsyncMutex<std::optional<PendingEntry>>;
  // `resume`: where a locker that had to wait continues.
  explicit Pending(ipc::Executor& resume) : mutex_(resume) {}
  void lock(std::function<void(Mutex::Guard)> then) { mutex_.lock(std::move(then)); }

 private:
  Mutex mutex_;
};

// "https://{download host}/quorel-vault-{target}-latest.json".
std::string update_feed_endpoint(std::string_view download_host, std::string_view target);

// The updater's version comparison: an update is offered when the feed's
// version differs from the running one in any part, a lower one included.
bool update_offered(const platform::SemVer& running, const platform::SemVer& feed);

struct UpdateServices {
  platform::UpdaterFactory& updaters;
  platform::Opener& opener;
  AppLifecycle& lifecycle;
  Pending& pending;
  // Where the network and file work of the commands runs (the blocking pool).
  ipc::Executor& blocking;
  std::string current_version;
  std::string download_host;
  // The folder in which update_open_download makes a fresh private folder
  // for each package.
  std::function<AppResult<std::filesystem::path>()> download_root;
  platform::FetchLimits package_limits{15, 1024, 60, 256ull << 20};
  // The package download of update_open_download (net::https_fetch).
  platform::Fetch fetch{};
};

// update_check, update_download, update_install and update_open_download.
ipc::Handlers handlers(UpdateServices& services);

}  // namespace qv::app
