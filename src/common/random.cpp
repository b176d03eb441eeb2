/*
 * Fills buffers from OpenSSL's generator and turns such bytes into hex text; a failed draw travels
 * back as a RandomError.
 */
#include "common/random.hpp"

#include <climits>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/encoding.hpp"

namespace qv {

Status<RandomError> SystemRandom::fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; draw large buffers in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "the system random generator failed";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      // Drops whatever else is queued for this thread, so a later OpenSSL call does not report
      // this failure as its own.
      ERR_clear_error();
      return err(RandomError{buf});
    }
    done += n;
  }
  return ok_unit;
}

Result<std::string, RandomError> random_hex(Random& random, std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  // Returns on failure, so a partly filled buffer is never encoded.
  QV_TRY(random.fill(buf));
  return encoding::hex_encode(buf);
}

}  // namespace qv
