#include "app/runtime.hpp"

#include <asio/post.hpp>

#include <cstdio>
#include <exception>

namespace qv::app {
namespace {

// No exception leaves a worker: a command's own failure is a value, so one
// here is a fault that must not end the process.
void guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorel: a background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quorel: a background task failed\n");
  }
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking) : guard_(asio::make_work_guard(io_)), blocking_(blocking) {
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "quorel: a background task failed: %s\n", e.what());
        }
      }
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::IoExecutor::post(std::function<void()> work) {
  asio::post(io_, [work = std::move(work)] { guarded(work); });
}

void Runtime::PoolExecutor::post(std::function<void()> work) {
  asio::post(pool_, [work = std::move(work)] { guarded(work); });
}

}  // namespace qv::app
