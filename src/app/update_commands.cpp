#include "app/update_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/open_url.hpp"
#include "common/encoding.hpp"
#include "platform/reexec.hpp"
#include "vault/sha256.hpp"

namespace qv::app {
namespace fs = std::filesystem;

namespace {

using Guard = Pending::Mutex::Guard;
using ipc::Json;

constexpr const char* check_first = "check for updates first";
constexpr const char* not_a_deb = "not a .deb";
constexpr const char* checksum_mismatch = "the download did not match its checksum; nothing was installed";

ipc::Failure message(std::string text) { return ipc::Failure(AppError::message(std::move(text))); }

// Runs network and file work on the blocking executor. Nothing thrown there
// may end the process: it becomes the command's failure instead.
template <class Work>
void post_blocking(UpdateServices& s, const ipc::Reply& reply, Work work) {
  s.blocking.post([reply, work = std::move(work)]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      reply(err(message(e.what())));
    } catch (...) {
      reply(err(message("the update command failed")));
    }
  });
}

platform::UpdaterSettings settings_for(UpdateServices& s) {
  platform::UpdaterSettings settings;
  settings.endpoint = update_feed_endpoint(s.download_host, update_target);
  settings.target = update_target;
  settings.current_version = s.current_version;
  settings.offer = update_offered;
  settings.before_exit = [&lifecycle = s.lifecycle] { lifecycle.cleanup_before_exit(); };
  return settings;
}

Result<std::unique_ptr<platform::Updater>, ipc::Failure> build_updater(UpdateServices& s) {
  auto built = s.updaters.build(settings_for(s));
  if (!built) return err(message(built.error()));
  return std::move(built).value();
}

// What a check found goes into Pending; an entry that already holds the
// package of the same version keeps it.
void store_check_result(std::optional<PendingEntry>& pending, std::optional<platform::Update> found) {
  if (!found) {
    pending.reset();
    return;
  }
  if (pending && pending->bytes && pending->update.version == found->version) return;
  pending = PendingEntry{std::move(*found), std::nullopt};
}

void update_check(UpdateServices& s, ipc::Reply reply) {
  post_blocking(s, reply, [&s, reply] {
    auto updater = build_updater(s);
    if (!updater) return reply(err(updater.error()));
    auto found = (*updater)->check();
    if (!found) return reply(err(message(found.error())));
    s.pending.lock([&s, reply, found = std::move(found).value()](Guard guard) mutable {
      Json answer = Json::object();
      answer["raw"] = found ? Json(found->raw) : Json(nullptr);
      answer["current_version"] = s.current_version;
      answer["target"] = update_target;
      store_check_result(*guard, std::move(found));
      guard.release();
      reply(std::move(answer));
    });
  });
}

void update_download(UpdateServices& s, ipc::Reply reply) {
  s.pending.lock([&s, reply = std::move(reply)](Guard g) {
    if (!g->has_value()) {
      g.release();
      return reply(err(message(check_first)));
    }
    if ((*g)->bytes) {
      g.release();
      return reply(Json(nullptr));
    }
    // The lock stays held across the download, so a check or an install that
    // arrives meanwhile waits for it as a queued callback.
    auto guard = std::make_shared<Guard>(std::move(g));
    post_blocking(s, reply, [&s, reply, guard] {
      auto outcome = [&]() -> Result<Bytes, ipc::Failure> {
        auto updater = QV_TRY(build_updater(s));
        auto bytes = updater->download((**guard)->update);
        if (!bytes) return err(message(bytes.error()));
        return std::move(bytes).value();
      }();
      if (outcome) (**guard)->bytes = std::move(outcome).value();
      guard->release();
      reply(outcome ? ipc::Outcome(Json(nullptr)) : ipc::Outcome(err(outcome.error())));
    });
  });
}

// `version` is the one the page shows: a later check may have put another
// (even a lower) version in Pending since, and the person asked for this one.
void update_install(UpdateServices& s, std::optional<std::string> version, ipc::Reply reply) {
  s.pending.lock([&s, version = std::move(version), reply = std::move(reply)](Guard g) {
    if (version && (!g->has_value() || (*g)->update.version != *version)) {
      g.release();
      return reply(err(message(check_first)));
    }
    // Taken out whatever happens next: installing again needs a new check.
    std::optional<PendingEntry> entry = std::move(*g);
    g->reset();
    g.release();
    if (!entry) return reply(err(message(check_first)));
    auto taken = std::make_shared<PendingEntry>(std::move(*entry));
    post_blocking(s, reply, [&s, reply, taken]() mutable {
      auto outcome = [&]() -> Status<ipc::Failure> {
        auto updater = QV_TRY(build_updater(s));
        if (taken->bytes) {
          if (auto v = updater->verify(taken->update, *taken->bytes); !v) return err(message(v.error()));
        } else {
          auto bytes = updater->download(taken->update);
          if (!bytes) return err(message(bytes.error()));
          taken->bytes = std::move(bytes).value();
        }
        if (auto i = updater->install(*taken->bytes); !i) return err(message(i.error()));
        return ok_unit;
      }();
      if (!outcome) return reply(err(outcome.error()));
      taken.reset();
      s.lifecycle.emit_quit_lock();
      // Returns only when the restart failed.
      reply(err(message(s.lifecycle.restart())));
    });
  });
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Writes the package as a new file in a fresh private folder: nothing that
// another user could have planted (a link, an earlier file) is followed or
// reused.
AppResult<fs::path> write_private_download(const fs::path& root, const std::string& name, ByteView body) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err(AppError::io(ec));
  std::string tmpl = (root / "download-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return err(AppError::io(std::error_code(errno, std::generic_category())));
  fs::path file = fs::path(tmpl) / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(AppError::io(std::error_code(errno, std::generic_category())));
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = std::error_code(errno, std::generic_category());
      ::close(fd);
      ::unlink(file.c_str());
      return err(AppError::io(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = std::error_code(errno, std::generic_category());
    ::unlink(file.c_str());
    return err(AppError::io(e));
  }
  return file;
}

Status<AppError> open_download(UpdateServices& s, const std::string& url_text, const std::string& sha256) {
  auto url = QV_TRY(check_download_url(url_text));
  if (!url_text.ends_with(".deb")) return err(AppError::message(not_a_deb));
  // The file written and opened is named by the URL's last path segment, so
  // that one, not only the text's ending, must be a package name.
  auto segments = url.path_segments();
  if (segments.empty() || !segments.back().ends_with(".deb")) return err(AppError::message(not_a_deb));
  const std::string& name = segments.back();
  const std::string address = url.serialize();
  auto answer = s.fetch(address, s.package_limits);
  if (!answer) return err(AppError::message(answer.error()));
  if (answer->status >= 400 && answer->status <= 599)
    return err(AppError::message(platform::http_status_text(answer->status, address)));
  if (encoding::hex_encode(ByteView(vault::sha256(answer->body))) != ascii_lower(sha256)) return err(AppError::message(checksum_mismatch));
  auto root = QV_TRY(s.download_root());
  auto file = QV_TRY(write_private_download(root, name, answer->body));
  if (auto opened = s.opener.open_path(file); !opened) return err(AppError::message(opened.error()));
  return ok_unit;
}

}  // namespace

std::string update_feed_endpoint(std::string_view download_host, std::string_view target) {
  return fmt::format("https://{}/quorel-vault-{}-latest.json", download_host, target);
}

bool update_offered(const platform::SemVer& running, const platform::SemVer& feed) { return !(running == feed); }

ipc::Handlers handlers(UpdateServices& services) {
  // The restart executes the installed path; read it now, before an install
  // can rename a new file over it.
  (void)platform::installed_executable();
  return {
      ipc::async_handler("update_check", ipc::RunKind::Task,
                         [&services](const ipc::Args&, ipc::Reply reply) { update_check(services, std::move(reply)); }),
      ipc::async_handler(
          "update_download", ipc::RunKind::Task,
          [&services](const ipc::Args&, ipc::Reply reply) { update_download(services, std::move(reply)); }),
      ipc::async_handler("update_install", ipc::RunKind::Task,
                         [&services](const ipc::Args& args, ipc::Reply reply) {
                           auto version = args.text_or_null("version");
                           if (!version) return reply(err(version.error()));
                           update_install(services, std::move(version).value(), std::move(reply));
                         }),
      ipc::async_handler(
          "update_open_download", ipc::RunKind::Task,
          [&services](const ipc::Args& args, ipc::Reply reply) {
            auto url = args.text("url");
            if (!url) return reply(err(url.error()));
            auto sha256 = args.text("sha256");
            if (!sha256) return reply(err(sha256.error()));
            post_blocking(services, reply,
                          [&services, reply, url = std::move(url).value(), sha = std::move(sha256).value()] {
                            auto done = open_download(services, url, sha);
                            reply(done ? ipc::Outcome(Json(nullptr)) : ipc::Outcome(err(ipc::Failure(done.error()))));
                          });
          }),
  };
}

}  // namespace qv::app
