// Inside the channel server: one request's context, the answer writers and
// the route handlers, shared by server.cpp, routes.cpp and pairing.cpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "agent_access/records.hpp"
#include "agent_channel/server.hpp"

namespace qv::agent_channel::detail {

using Json = nlohmann::json;

struct ChannelRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names; a repeat replaces
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on its way through the routes. Every step runs on `strand`;
// the store work goes to the blocking pool and comes back here.
struct Exchange {
  ChannelDeps& deps;
  asio::any_io_executor strand;
  ChannelRequest request;
  std::function<void(std::string)> reply;  // the complete answer bytes
};
using ExchangePtr = std::shared_ptr<Exchange>;

template <class Work, class Then>
void off_worker(const ExchangePtr& x, Work work, Then then) {
  x->deps.blocking.post([x, work, then]() mutable {
    auto result = work();
    asio::post(x->strand, [x, result = std::move(result), then = std::move(then)]() mutable {
      then(std::move(result));
    });
  });
}

std::string write_http_response(int status, std::string_view body,
                                std::optional<std::pair<std::string, std::string>> extra = std::nullopt);
std::string channel_error_body(std::string_view code, std::string_view message);
std::string error_answer(int status, std::string_view code, std::string_view message);
std::string compact(const Json& value);

// "pq-", "pr-", "pu-" ids and secrets. The system generator failing is not
// something to answer around: the program stops.
std::string random_hex_or_stop(Random& random, std::size_t bytes);

void emit_to_ui(ChannelDeps& deps, const std::string& event, const Json& payload);
void emit_agent_channel_changed(ChannelDeps& deps);

// The signed routes, after the route table matched.
void signed_route(const ExchangePtr& x);
// The pairing routes.
void pair_start(const ExchangePtr& x);
void pair_finish(const ExchangePtr& x);
// /v1/connect.
void connect_request(const ExchangePtr& x);

}  // namespace qv::agent_channel::detail
