// The window app's async runtime: worker threads for "task" commands and
// the agent channel, and a blocking pool for the "pool" commands and other
// blocking work.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"

namespace qv::app {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  ipc::Executor& tasks() { return tasks_; }
  ipc::Executor& pool() { return pool_executor_; }

  // Stops taking work and joins every thread.
  void stop();

 private:
  class IoExecutor final : public ipc::Executor {
   public:
    explicit IoExecutor(asio::io_context& io) : io_(io) {}
    void post(std::function<void()> work) override;

   private:
    asio::io_context& io_;
  };
  class PoolExecutor final : public ipc::Executor {
   public:
    explicit PoolExecutor(asio::thread_pool& pool) : pool_(pool) {}
    void post(std::function<void()> work) override;

   private:
    asio::thread_pool& pool_;
  };

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  IoExecutor tasks_{io_};
  PoolExecutor pool_executor_{blocking_};
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace qv::app
