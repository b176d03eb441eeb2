// An asynchronous mutex over a value: a locker waits as a queued callback,
// never as a parked thread. The callback runs at once on the locking thread
// when the mutex is free; otherwise it is posted to the resume executor when
// the holder lets go. The guard may travel to other threads and is released
// when its last owner drops it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "ipc/ipc.hpp"

namespace qv::app {

template <class T>
class AsyncMutex {
  struct State {
    explicit State(ipc::Executor& r) : resume(r) {}
    ipc::Executor& resume;
    std::mutex m;
    bool locked = false;
    std::deque<std::function<void()>> waiters;
    T value{};
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    void release() {
      if (!state_) return;
      auto state = std::move(state_);
      std::function<void()> next;
      {
        std::lock_guard lock(state->m);
        if (state->waiters.empty()) {
          state->locked = false;
          return;
        }
        next = std::move(state->waiters.front());
        state->waiters.pop_front();
      }
      // The lock passes to the next waiter without being freed in between.
      state->resume.post(std::move(next));
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncMutex(ipc::Executor& resume) : state_(std::make_shared<State>(resume)) {}

  void lock(std::function<void(Guard)> then) {
    std::unique_lock lock(state_->m);
    if (!state_->locked) {
      state_->locked = true;
      lock.unlock();
      then(Guard(state_));
      return;
    }
    state_->waiters.push_back([state = state_, then = std::move(then)] { then(Guard(state)); });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::app
