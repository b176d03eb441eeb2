// Runs a function on a new thread with a stack of the given size and waits
// for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace qv::platform {

// Fails with the reason when the thread cannot be created.
Result<Unit, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace qv::platform
