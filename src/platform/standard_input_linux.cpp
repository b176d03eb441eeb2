/*
 * Issues one read(2) at a time on standard input and returns even a short count, looping only on
 * EINTR.
 */
#include "platform/standard_input.hpp"

#include <unistd.h>

#include <cerrno>

namespace qv::platform {

Result<std::size_t, int> read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return err(errno);
  }
}

}  // namespace qv::platform
