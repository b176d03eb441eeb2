// The updater facility: checks a release feed, downloads and verifies a
// package, and installs it.
//
// The caller builds an updater from the app's updater configuration (the
// minisign public key) and sets the feed endpoint, the target, the version
// comparison and the before-exit hook; every failure is the updater's own
// text. On this platform a "passive install" replaces the installed
// executable in place and returns: the caller then restarts into the new
// file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/http_fetch.hpp"

namespace qv::platform {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build
// metadata, as the feed writes it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

// What a check found.
struct Update {
  std::string version;
  std::string download_url;
  std::string signature;
  nlohmann::json raw;  // the feed's whole manifest, as received
};

struct UpdaterSettings {
  std::string endpoint;
  std::string target;
  std::string current_version;
  // Whether the feed's version is offered to a program running `current`.
  std::function<bool(const SemVer& current, const SemVer& offered)> offer;
  // The shell's clean-up, for an installer that ends the process.
  std::function<void()> before_exit;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The update the feed offers, or none.
  virtual Result<std::optional<Update>, std::string> check() = 0;
  // The whole package, once its signature is verified.
  virtual Result<Bytes, std::string> download(const Update& update) = 0;
  virtual Status<std::string> verify(const Update& update, const Bytes& bytes) = 0;
  virtual Status<std::string> install(const Bytes& bytes) = 0;
};

class UpdaterFactory {
 public:
  virtual ~UpdaterFactory() = default;
  virtual Result<std::unique_ptr<Updater>, std::string> build(UpdaterSettings settings) = 0;
};

// Limits of the feed and package downloads.
struct UpdateLimits {
  FetchLimits feed{15, 1, 30, 1 << 20};
  // Packages: capped by the manifest's `size` when it gives one, and always
  // by the maximum here.
  FetchLimits package{15, 1024, 60, 256ull << 20};
};

// The Linux updater: downloads through `fetch` (net::https_fetch), minisign verification against
// `public_key` (the build's 152-character setting), and the passive install
// over `executable` (the real path of the installed program) with its
// `quorel-sign` link beside it.
class LinuxUpdaterFactory final : public UpdaterFactory {
 public:
  LinuxUpdaterFactory(Fetch fetch, std::string public_key, std::filesystem::path executable, UpdateLimits limits = {});
  Result<std::unique_ptr<Updater>, std::string> build(UpdaterSettings settings) override;

 private:
  Fetch fetch_;
  std::string public_key_;
  std::filesystem::path executable_;
  UpdateLimits limits_;
};

// Checks that `bytes` are an ELF executable for this machine.
Status<std::string> check_executable_for_this_machine(const Bytes& bytes);

// The passive install: replaces `executable` and the `quorel-sign` link beside
// it with `bytes`, each by an atomic rename. Refuses anything but an ELF
// executable for this machine and a folder it cannot write; then nothing is
// touched.
Status<std::string> install_executable(const std::filesystem::path& executable, const Bytes& bytes);

}  // namespace qv::platform
