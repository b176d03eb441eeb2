/*
 * Checks that native code held in memory is run from a memory file that can no longer change. The
 * first test takes the sealed file by itself and tries to write, resize, map and reseal it. The
 * others load a small probe module through the same kind of file and then look through this
 * process's open descriptors by name, to see that a loaded module is sealed and that a refused one
 * leaves nothing open.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/embedded_module.hpp"

namespace qv::platform {
namespace {

// The last of these forbids any later change to the seals. Tests mask with this set, so further
// seals set by the system do no harm.
constexpr int all_seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// Gives empty bytes when the file cannot be opened, which is why the caller that needs a working
// module asserts on that first.
Bytes probe_module() {
  std::ifstream in(QV_PROBE_MODULE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The descriptors of this process whose memory file has `name`.
std::vector<int> memory_files_named(const std::string& name) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link of a memory file reads "/memfd:name (deleted)". The blank after the name keeps a
    // longer name with the same beginning from matching.
    if (!ec && target.starts_with("/memfd:" + name + " ")) found.push_back(std::stoi(e.path().filename()));
  }
  return found;
}

TEST(SealedMemoryFile, HoldsTheBytesAndRefusesEveryChange) {
  const std::string text = "the code that was checked";
  auto fd = sealed_memory_file("qv-sealed-test", as_bytes(text));
  ASSERT_TRUE(fd) << fd.error();
  // Eight bytes longer than the text, so that a file with surplus bytes would give a larger count
  // below.
  std::string back(text.size() + 8, '\0');
  ASSERT_EQ(pread(*fd, back.data(), back.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(back.substr(0, text.size()), text);

  EXPECT_EQ(fcntl(*fd, F_GET_SEALS) & all_seals, all_seals);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC) << "not handed to programs started later";
  errno = 0;
  EXPECT_EQ(pwrite(*fd, "X", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(ftruncate(*fd, 1), 0) << "shrink";
  EXPECT_NE(ftruncate(*fd, 1 << 20), 0) << "grow";
  // A shared writable mapping would be a way to change the file without a write call, so it must
  // fail too.
  EXPECT_EQ(mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0), MAP_FAILED);
  // Through another descriptor of the same file, as another process would open it.
  int other = open(("/proc/self/fd/" + std::to_string(*fd)).c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(pwrite(other, "X", 1, 0), -1);
  // Adding no seals at all still fails once the set is sealed. The descriptor is open for writing,
  // so missing write access cannot be the reason.
  EXPECT_NE(fcntl(other, F_ADD_SEALS, 0), 0) << "the seals cannot be changed";
  close(other);
  close(*fd);
}

TEST(LoadEmbeddedModule, RunsTheModuleFromASealedFile) {
  auto bytes = probe_module();
  ASSERT_FALSE(bytes.empty()) << QV_PROBE_MODULE;
  auto entry = load_embedded_module("qv-probe-test", bytes, "qv_probe_entry");
  ASSERT_TRUE(entry) << entry.error();
  // The cast must match the probe's real signature. Getting 41 for 20 shows that the module's code
  // ran and not merely that a symbol was found.
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(*entry)(20), 41);
  // What the loader mapped is a memory file sealed before it was mapped.
  auto files = memory_files_named("qv-probe-test");
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(fcntl(files[0], F_GET_SEALS) & all_seals, all_seals);
}

TEST(LoadEmbeddedModule, RefusesWhatItCannotRun) {
  auto bytes = probe_module();
  const std::string not_elf = "#!/bin/sh\necho not a shared object\n";
  // The views point into `bytes` and `not_elf`, which must outlive the table. 64 bytes are the
  // size of a 64-bit ELF header, so that case looks like a module at the start and has nothing
  // behind it.
  struct Case {
    const char* what;
    ByteView bytes;
    const char* entry;
    const char* says;
  } cases[] = {
      {"not a shared object", as_bytes(not_elf), "qv_probe_entry", "qv-refused did not load"},
      {"nothing", {}, "qv_probe_entry", "qv-refused did not load"},
      {"its ELF header alone", ByteView(bytes).first(64), "qv_probe_entry", "qv-refused did not load"},
      {"no such entry", bytes, "qv_no_such_entry", "qv-refused has no qv_no_such_entry"},
  };
  for (const auto& c : cases) {
    auto entry = load_embedded_module("qv-refused", c.bytes, c.entry);
    ASSERT_FALSE(entry) << c.what;
    EXPECT_NE(entry.error().find(c.says), std::string::npos) << c.what << ": " << entry.error();
  }
  // A file that was not run is not kept open.
  EXPECT_TRUE(memory_files_named("qv-refused").empty());
}

}  // namespace
}  // namespace qv::platform
