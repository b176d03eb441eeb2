// This build has no window: the command-line modes work, the window app
// does not start.
#include "platform/clipboard.hpp"
#include "platform/session_lock.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/web_shell.hpp"

namespace qv::platform {
namespace {

// Gives the lock state as an empty optional, which is neither locked nor unlocked.
class NoSessionLock final : public SessionLockSource {
 public:
  std::optional<bool> locked() override { return std::nullopt; }
};

// Nothing to claim: this build never runs a window to hand over to.
class NoClaim final : public InstanceClaim {
 public:
  // Drops the callback, so no second launch is ever reported through this claim.
  void listen(std::function<void(SecondLaunch)>) override {}
  void release() override {}
};

// Shared by build_shell and create_tray, so both refuse with the same words.
constexpr const char* no_window = "this build has no window";

class NoClipboard final : public Clipboard {
 public:
  // Runs done before returning, with an error, so a waiting caller still gets its answer and
  // learns that the secret was not written.
  void write_secret(std::string, std::function<void(Status<std::string>)> done) override {
    done(err(std::string("this build has no clipboard")));
  }
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  // Has nothing to undo, since write_secret never stores anything, so it completes at once.
  void clear(std::function<void()> done) override { done(); }
};

}  // namespace

Result<std::unique_ptr<ShellApp>, std::string> build_shell(ShellSettings, ShellHooks) {
  return err(std::string(no_window));
}

std::string shell_global_api_script(bool, const ByteCommands&, std::size_t) { return {}; }

Result<std::unique_ptr<Tray>, std::string> create_tray(TraySettings, TrayHandlers) {
  return err(std::string(no_window));
}

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<NoClipboard>(); }

std::unique_ptr<SessionLockSource> make_session_lock_source() { return std::make_unique<NoSessionLock>(); }

// Succeeds for every path, so several processes can each hold a claim; the SecondLaunch is
// dropped, not passed on.
ClaimResult claim_single_instance(const std::filesystem::path&, const SecondLaunch&) {
  return std::unique_ptr<InstanceClaim>(std::make_unique<NoClaim>());
}

}  // namespace qv::platform
