// The client side of our own HTTP/1.1 code, for blocking callers on the
// bridge's threads (the DevTools client): write a request over a
// platform::TcpConnection and read the answer, its head bounded in size and
// the whole read bounded in time.
//
//   auto c = platform::connect_tcp(host, port, 10s);
//   c->send_all(net::request_bytes("GET", "/json/list", {{"Host", "127.0.0.1:9222"},
//                                   {"Accept", "application/json"}, {"Connection", "close"}}));
//   auto answer = net::read_answer(**c, {});       // head and body
//   auto start = net::read_answer_head(**c, {});   // a WebSocket upgrade: the head and
//                                                  // the bytes after it
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/http_head.hpp"
#include "platform/tcp_socket.hpp"

namespace qv::net {

struct AnswerLimits {
  std::size_t head_max = 64 * 1024;
  std::size_t body_max = 8u << 20;
  // For the whole read, head and body.
  std::chrono::milliseconds time = std::chrono::seconds(10);
};

enum class AnswerError {
  Closed,     // the peer closed before the head, or a framed body, was complete
  Failed,     // a read failed
  TimedOut,   // the time ran out
  TooLarge,   // the head or the body is above its limit
  Malformed,  // the head, the chunked framing or the Content-Length is not HTTP
};

struct AnswerStart {
  AnswerHead head;
  std::string rest;  // bytes that came after the head
};

struct Answer {
  AnswerHead head;
  std::string body;
};

// "METHOD target HTTP/1.1", the headers in order, the blank line, the body.
// A header that `header_allowed` refuses is left out.
std::string request_bytes(std::string_view method, std::string_view target, const HeaderList& headers,
                          std::string_view body = {});

Result<AnswerStart, AnswerError> read_answer_head(platform::TcpConnection& connection, const AnswerLimits& limits);

// The head, then the body as the head frames it: none for 1xx, 204 and 304;
// chunked when Transfer-Encoding ends in "chunked"; Content-Length bytes;
// otherwise everything up to the peer's close.
Result<Answer, AnswerError> read_answer(platform::TcpConnection& connection, const AnswerLimits& limits);

// A chunked body, fed as it arrives; chunk extensions and trailers are read
// and dropped.
class ChunkedBody {
 public:
  enum class State { More, Done, Malformed, TooLarge };
  explicit ChunkedBody(std::size_t max) : max_(max) {}
  State feed(std::string_view bytes);
  std::string& body() { return body_; }

 private:
  enum class Stage { Size, Data, DataEnd, Trailer, Done };
  State step();
  std::size_t max_;
  Stage stage_ = Stage::Size;
  std::size_t left_ = 0;
  std::string pending_;
  std::string body_;
};

}  // namespace qv::net
