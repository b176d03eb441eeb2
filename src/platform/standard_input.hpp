// Unbuffered reads of the process's standard input: an agent's JSON-RPC
// stream answers line by line, so a read must return what has arrived.
#pragma once

#include <cstddef>

#include "common/result.hpp"

namespace qv::platform {

// Bytes read (0 at the end of input), or the system error. Interrupted
// reads are retried.
Result<std::size_t, int> read_standard_input(char* buffer, std::size_t size);

}  // namespace qv::platform
