// Events from the native side to the front end, with native listeners.
//
// emit() hands the event to the web view first (through the sink the window
// installs), then runs every native listener of that event on the emitting
// thread before it returns — also when there is no web view to tell.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

class Events {
 public:
  using Json = nlohmann::json;
  using Listener = std::function<void(const Json& payload)>;
  using WebSink = std::function<void(const std::string& event, const Json& payload)>;

  // Returns an id for unlisten().
  int listen(std::string event, Listener listener);
  void unlisten(int id);
  void set_web_sink(WebSink sink);
  void emit(const std::string& event, const Json& payload);

 private:
  struct Entry {
    int id;
    std::string event;
    Listener listener;
  };
  std::mutex mutex_;
  int next_id_ = 1;
  std::vector<Entry> listeners_;
  WebSink sink_;
};

}  // namespace qv
