/*
 * Turns bytes in memory into a loaded shared object. load_embedded_module gets a descriptor from
 * sealed_memory_file, gives the loader its /proc path and looks up one symbol; a failure on the
 * way closes the descriptor and becomes text. release_image_pages works apart from both and only
 * advises the kernel.
 */
#include "platform/embedded_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qv::platform {
namespace {

// Kernels since 6.3 may refuse an executable memory file unless it is asked
// for as one; older ones do not know the flag.
#ifndef MFD_EXEC
constexpr unsigned mfd_exec = 0x0010U;
#else
constexpr unsigned mfd_exec = MFD_EXEC;
#endif

std::string system_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

Result<int, std::string> sealed_memory_file(const char* name, ByteView bytes) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | mfd_exec);
  // A kernel answers an unknown flag with EINVAL, so only that error earns a second try.
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return err(system_text("memfd_create"));
  auto fail = [fd](const char* what) {
    // The text is made before close, which may change errno.
    auto text = system_text(what);
    ::close(fd);
    return err(std::move(text));
  };
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail("ftruncate");
  // pwrite may take fewer bytes than asked, so each turn resumes at `done`.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The seals come last, since they would refuse the resizing and writing above.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return fail("seal");
  return fd;
}

Result<void*, std::string> load_embedded_module(const char* name, ByteView bytes, const char* entry) {
  auto fd = sealed_memory_file(name, bytes);
  if (!fd) return err(std::move(fd).error());
  const std::string path = fmt::format("/proc/self/fd/{}", *fd);
  // Its own symbols first, and none of them offered to anything loaded later.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::string why = dlerror();
    ::close(*fd);
    return err(fmt::format("{} did not load: {}", name, why));
  }
  // Clears any older error, so the dlerror below speaks of this lookup alone.
  dlerror();
  void* address = dlsym(module, entry);
  if (!address) {
    const char* said = dlerror();
    std::string why = said ? said : "it is null";
    dlclose(module);
    ::close(*fd);
    return err(fmt::format("{} has no {}: {}", name, entry, why));
  }
  // The module handle is dropped without dlclose, so the address stays valid.
  return address;
}

void release_image_pages(ByteView bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, sparing neighbours on shared pages: with 4096-byte
  // pages, 5000 to 13000 becomes 8192 to 12288.
  auto first = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  auto last = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace qv::platform
