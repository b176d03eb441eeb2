#include "app/events.hpp"

#include <algorithm>

namespace qv {

int Events::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(listener)});
  return id;
}

void Events::unlisten(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void Events::set_web_sink(WebSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Events::emit(const std::string& event, const Json& payload) {
  WebSink sink;
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    for (const auto& e : listeners_)
      if (e.event == event) matching.push_back(e.listener);
  }
  if (sink) {
    // The native listeners (emptying open-files, resetting the unlock time)
    // must run even when the web view cannot be told.
    try {
      sink(event, payload);
    } catch (...) {
    }
  }
  for (const auto& l : matching) l(payload);
}

}  // namespace qv
