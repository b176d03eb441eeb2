// The channel's waits for time and for the person, none of which parks a
// thread: a OnceWait runs its callback exactly once on the request's strand,
// with the value a wake() brought or with nothing when its time ran out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qv::agent_channel {

template <class T>
class OnceWait : public std::enable_shared_from_this<OnceWait<T>> {
 public:
  using Done = std::function<void(std::optional<T>)>;

  // Call from `strand`: the callback can only run once the caller returns.
  static std::shared_ptr<OnceWait> start(asio::any_io_executor strand, std::chrono::steady_clock::duration limit,
                                         Done done) {
    std::shared_ptr<OnceWait> wait(new OnceWait(strand, std::move(done)));
    wait->timer_.expires_after(limit);
    wait->timer_.async_wait([wait](const std::error_code& ec) {
      if (ec != asio::error::operation_aborted) wait->finish(std::nullopt);
    });
    return wait;
  }

  // From any thread; only the first wake or the timer counts.
  void wake(T value) {
    asio::post(strand_, [self = this->shared_from_this(), value = std::move(value)]() mutable {
      self->finish(std::move(value));
    });
  }

  // A wake for a registry that outlives the wait (the unlock waiters, the
  // prompts, a pairing's subscribers): it holds the wait weakly, so an entry
  // left behind never keeps a timer alive past its io_context.
  std::function<void(T)> waker() {
    return [weak = this->weak_from_this()](T value) {
      if (auto self = weak.lock()) self->wake(std::move(value));
    };
  }

 private:
  OnceWait(asio::any_io_executor strand, Done done) : strand_(strand), timer_(strand), done_(std::move(done)) {}

  void finish(std::optional<T> value) {
    if (!done_) return;
    Done done = std::move(done_);
    done_ = nullptr;
    timer_.cancel();
    done(std::move(value));
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  Done done_;
};

}  // namespace qv::agent_channel
