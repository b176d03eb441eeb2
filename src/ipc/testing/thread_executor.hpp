// An executor that runs each piece of work on a thread of its own, joined
// when the executor is destroyed: real concurrency for dispatcher tests.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"

namespace qv::testing {

class ThreadExecutor final : public ipc::Executor {
 public:
  ~ThreadExecutor() override { join(); }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::testing
