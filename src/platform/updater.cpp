/*
 * Asks a release feed whether a version is on offer, fetches its package, checks the signature and
 * puts the package in place of the installed executable. The factory first parses the key and
 * insists on an https endpoint; then check() yields an Update, download() takes it, and install()
 * takes the bytes download() returns. install() looks at the ELF headers but not at the signature,
 * so bytes from elsewhere go through verify() first. The updater changes none of its fields
 * between calls: what a later step needs travels in the Update.
 */
#include "platform/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/minisign.hpp"

namespace qv::platform {
namespace fs = std::filesystem;

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One of the three version numbers. "0" passes; "", "01", "1x" and a number beyond 64 bits give
// nothing, since from_chars must succeed and also stop exactly at the end.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of a pre-release or build part.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also catches a trailing dot: after "rc." the loop comes round once more with an empty
    // identifier.
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // "rc.01" fails here, while "rc.0" and "rc.0a" pass. Build parts come with the flag off, so
    // "+001" is valid.
    if (numeric_no_leading_zero && digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(Fetch fetch, minisign::PublicKey key, fs::path executable, UpdateLimits limits,
               UpdaterSettings settings)
      : fetch_(std::move(fetch)), key_(key), executable_(std::move(executable)), limits_(limits),
        settings_(std::move(settings)) {}

  Result<std::optional<Update>, std::string> check() override {
    auto answer = QV_TRY(fetch_(settings_.endpoint, limits_.feed));
    // The feed's way to say there is no update; the body is not parsed.
    if (answer.status == 204) return std::optional<Update>();
    if (answer.status != 200) return err(http_status_text(answer.status, settings_.endpoint));
    auto parsed = json::parse_strict(as_text(answer.body));
    if (!parsed || !parsed->is_object())
      return err(fmt::format("the update feed {} did not answer a JSON object", settings_.endpoint));
    const nlohmann::json& raw = *parsed;
    auto text_of = [&](const char* key) -> Result<std::string, std::string> {
      auto it = raw.find(key);
      if (it == raw.end() || !it->is_string())
        return err(fmt::format("the update manifest has no text \"{}\"", key));
      return it->get<std::string>();
    };
    auto version = QV_TRY(text_of("version"));
    auto offered = parse_semver(version);
    if (!offered) return err(fmt::format("the update manifest's version \"{}\" is not a version", version));
    auto current = parse_semver(settings_.current_version);
    if (!current)
      return err(fmt::format("the running version \"{}\" is not a version", settings_.current_version));
    // Without an `offer` callback nothing is offered. The url and signature are read only after
    // this, so a manifest lacking them is an error only when its version is wanted.
    if (!settings_.offer || !settings_.offer(*current, *offered)) return std::optional<Update>();
    Update update;
    update.version = std::move(version);
    update.download_url = QV_TRY(text_of("url"));
    update.signature = QV_TRY(text_of("signature"));
    update.raw = raw;
    return std::optional<Update>(std::move(update));
  }

  Result<Bytes, std::string> download(const Update& update) override {
    FetchLimits limits = limits_.package;
    // The manifest can lower the cap but not raise it: with a cap of 1000, a size of 400 makes it
    // 400, while 0, 5000, a negative number or text leaves 1000.
    if (auto it = update.raw.find("size"); it != update.raw.end() && it->is_number_unsigned()) {
      auto size = it->get<std::uint64_t>();
      if (size > 0 && size < limits.max_bytes) limits.max_bytes = size;
    }
    auto answer = QV_TRY(fetch_(update.download_url, limits));
    if (answer.status != 200) return err(http_status_text(answer.status, update.download_url));
    QV_TRY(verify(update, answer.body));
    // `body` is a member of a local, which a plain return would copy; the move spares a second
    // copy of the whole package.
    return std::move(answer.body);
  }

  Status<std::string> verify(const Update& update, const Bytes& bytes) override {
    return minisign::verify(key_, update.signature, bytes);
  }

  Status<std::string> install(const Bytes& bytes) override { return install_executable(executable_, bytes); }

 private:
  Fetch fetch_;
  minisign::PublicKey key_;
  fs::path executable_;
  UpdateLimits limits_;
  UpdaterSettings settings_;
};

Status<std::string> write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  // write() may take fewer bytes than asked, so each round goes on from `done`; a call interrupted
  // by a signal is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok_unit;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain "-", and the pre-release next because
  // it may contain dots. "1.2.3-rc.1+a-b" gives build "a-b", pre-release "rc.1" and then "1.2.3".
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

LinuxUpdaterFactory::LinuxUpdaterFactory(Fetch fetch, std::string public_key, fs::path executable, UpdateLimits limits)
    : fetch_(std::move(fetch)), public_key_(std::move(public_key)), executable_(std::move(executable)), limits_(limits) {}

Result<std::unique_ptr<Updater>, std::string> LinuxUpdaterFactory::build(UpdaterSettings settings) {
  auto key = QV_TRY(minisign::parse_configured_key(public_key_));
  // The comparison is case-sensitive, so the scheme must be written in lower case.
  if (!settings.endpoint.starts_with("https://"))
    return err(fmt::format("the update endpoint {} is not an https URL", settings.endpoint));
  // The fetch function, key and path are copied, so the factory can build again and the updater
  // does not depend on its lifetime.
  return std::unique_ptr<Updater>(std::make_unique<LinuxUpdater>(fetch_, key, executable_, limits_, std::move(settings)));
}

Status<std::string> check_executable_for_this_machine(const Bytes& bytes) {
  const std::string refused = "the update is not a Linux executable for this computer";
#if defined(__x86_64__)
  constexpr std::uint16_t machine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint16_t machine = EM_AARCH64;
#else
#error "no ELF machine known for this processor"
#endif
  static_assert(sizeof(void*) == 8, "the check reads 64-bit ELF headers");
  if (bytes.size() < sizeof(Elf64_Ehdr)) return err(refused);
  Elf64_Ehdr eh;
  // Copied out because the byte buffer promises no alignment for the header struct.
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_machine != machine)
    return err(refused);
  // A fixed-address executable is accepted on its header alone; only ET_DYN, which shared
  // libraries use too, needs the program headers.
  if (eh.e_type == ET_EXEC) return ok_unit;
  if (eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf64_Phdr)) return err(refused);
  // A position-independent executable names its program interpreter; a
  // shared library does not.
  for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
    std::uint64_t off = eh.e_phoff + i * sizeof(Elf64_Phdr);
    if (off < eh.e_phoff || off + sizeof(Elf64_Phdr) > bytes.size()) return err(refused);
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + off, sizeof ph);
    // One such entry settles it. A file with no entries, or none of this type, falls through to
    // the refusal.
    if (ph.p_type == PT_INTERP) return ok_unit;
  }
  return err(refused);
}

Status<std::string> install_executable(const fs::path& executable, const Bytes& bytes) {
  QV_TRY(check_executable_for_this_machine(bytes));
  const fs::path dir = executable.parent_path();
  // A folder without any write permission is read-only even to a user (such
  // as root) whom the permissions would not stop.
  struct statvfs vfs {};
  struct stat dir_st {};
  // A bare file name has an empty parent path, which access() rejects, so `executable` must
  // include its folder. A failing statvfs() does not refuse the install by itself.
  if (::access(dir.c_str(), W_OK) != 0 || ::stat(dir.c_str(), &dir_st) != 0 || (dir_st.st_mode & 0222) == 0 ||
      (::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)))
    return err(fmt::format("the install folder {} is not writable", dir.string()));
  struct stat old {};
  mode_t mode = 0755;
  // The new file inherits the old one's mode, with read and execute added for the owner: 0644
  // becomes 0744. With no old file it stays 0755.
  if (::stat(executable.c_str(), &old) == 0) mode = (old.st_mode & 07777) | 0500;

  // In the same folder because rename() cannot cross file systems.
  std::string tmpl = (dir / ".quorel-desktop.update-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return err(fmt::format("the update could not be written in {}: {}", dir.string(), errno_text(errno)));
  // Taken after mkostemp(), which writes the chosen name over the Xs.
  const fs::path temp = tmpl;
  const fs::path temp_link = tmpl + ".sign";
  // The error number is passed in because the unlink() calls may change errno. Unlinking a name
  // that does not exist does no harm.
  auto fail = [&](const std::string& what, int e) -> Status<std::string> {
    ::unlink(temp.c_str());
    ::unlink(temp_link.c_str());
    return err(fmt::format("{}: {}", what, errno_text(e)));
  };
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(fmt::format("the update could not be written in {}: {}", dir.string(), w.error()));
  }
  // The data is synced before the rename, so that a crash cannot leave the program's name on a
  // half-written file.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("the update could not be written", e);
  }
  ::close(fd);

  // The signing command line is the same program under another name: a hard
  // link, replaced along with it. A symbolic link follows by itself.
  const fs::path sign = dir / "quorel-sign";
  struct stat sign_st {};
  // lstat() looks at the link itself, where stat() would follow it. A missing `quorel-sign` also
  // counts as one to replace, so the install creates it.
  bool replace_sign = executable.filename() != "quorel-sign" &&
                      !(::lstat(sign.c_str(), &sign_st) == 0 && S_ISLNK(sign_st.st_mode));
  // Made before the first rename, which takes the temporary name away. It needs a name of its own
  // because link() will not overwrite an existing file.
  if (replace_sign && ::link(temp.c_str(), temp_link.c_str()) != 0)
    return fail("the quorel-sign link could not be made", errno);
  if (::rename(temp.c_str(), executable.c_str()) != 0)
    return fail(fmt::format("{} could not be replaced", executable.string()), errno);
  // A second, separate step: if it fails, the executable is already the new one.
  if (replace_sign && ::rename(temp_link.c_str(), sign.c_str()) != 0)
    return fail(fmt::format("{} could not be replaced", sign.string()), errno);
  // Syncing the folder makes the renames themselves durable. Failure is ignored, as the new files
  // are already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_unit;
}

}  // namespace qv::platform
