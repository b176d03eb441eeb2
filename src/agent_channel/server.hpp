// The agent channel: a small HTTP/1.1 server on 127.0.0.1 for the
// credential bridges of this computer. One request per connection, read
// under fixed bounds and refused in a fixed order before any route sees it;
// three signed routes (hello, items, release) and the unsigned pairing and
// connect routes. Everything runs on the runtime's Asio workers: the store
// work goes to the blocking pool and every wait for time or for the person
// is a timer and a callback, so no worker is parked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent_channel/channel.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "ipc/app_error.hpp"
#include "ipc/ipc.hpp"

namespace qv::net {
class Listener;
}
namespace qv::platform {
class DataKeyProtector;
class OutboundAddresses;
}  // namespace qv::platform

namespace qv::agent_channel {

// The limits of the channel's waits; tests shorten them.
struct ChannelTimes {
  std::chrono::steady_clock::duration read = std::chrono::seconds(10);
  std::chrono::steady_clock::duration unlock = std::chrono::seconds(60);
  std::chrono::steady_clock::duration use_prompt = std::chrono::seconds(120);
  std::chrono::steady_clock::duration pair_finish = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connect_window = std::chrono::seconds(20);
};

// What the identity server answered to a GET that follows no redirect.
struct LookupAnswer {
  long status = 0;
  std::optional<std::string> location;
};

struct ChannelDeps {
  Channel& channel;
  asio::io_context& io;
  // Blocking work: every load and save of the agent-access store.
  ipc::Executor& blocking;
  std::function<AppResult<std::filesystem::path>()> app_data_dir;
  platform::DataKeyProtector& protector;
  Random& random;
  const Clock& clock;
  platform::OutboundAddresses& outbound;
  // Events to the window (compact JSON); failures are the emitter's.
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  std::function<void()> show_window;
  std::uint32_t process_id = 0;
  // The connect lookup (10 s); nothing on a transport failure or timeout.
  std::function<std::optional<LookupAnswer>(const std::string& url)> lookup;
  // The hosts an authorize address may name.
  std::string console_host;
  std::string api_host;
  ChannelTimes times;
};

class ChannelServer : public std::enable_shared_from_this<ChannelServer> {
 public:
  // Binds 127.0.0.1 on a free port, stores it in the channel, writes
  // agent-channel.json and starts accepting. The error is the failure's own
  // text. `deps` must outlive the server.
  static Result<std::shared_ptr<ChannelServer>, std::string> start(ChannelDeps& deps,
                                                                   std::function<void(std::string)> accept_failed);

  std::uint16_t port() const;
  // Stops accepting; requests in flight finish.
  void close();

  explicit ChannelServer(ChannelDeps& deps) : deps_(deps) {}

 private:
  ChannelDeps& deps_;
  std::shared_ptr<net::Listener> listener_;
};

// {"pid":<pid>,"port":<port>,"v":1}
std::string discovery_text(std::uint32_t pid, std::uint16_t port);

}  // namespace qv::agent_channel
