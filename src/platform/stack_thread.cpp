/*
 * Runs the caller's function on a new pthread whose attributes carry the requested stack size,
 * then joins it, so the work has finished before the call returns.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace qv::platform {

Result<Unit, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        +[](void* data) -> void* {
          (*static_cast<std::function<void()>*>(data))();
          return nullptr;
        },
        &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::string(std::strerror(rc)));
  // The thread borrows the address of `work`, a parameter of this frame, so the frame must outlive
  // it.
  pthread_join(thread, nullptr);
  return Unit{};
}

}  // namespace qv::platform
