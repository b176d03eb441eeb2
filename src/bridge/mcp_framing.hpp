// Line framing of the MCP server's standard streams: input read as lines of
// bounded length, output written as one whole JSON-RPC message per line.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/signin/json_text.hpp"
#include "common/result.hpp"

namespace qv::bridge {

// The longest input line served; a longer one is answered as a parse error.
inline constexpr std::size_t max_input_line = 524'288;

// Splits the input into lines at "\n". Memory stays bounded: an over-long line
// is dropped as it arrives, up to its line feed. Not thread-safe (the reader
// thread owns it).
class LineReader {
 public:
  // Bytes read into the buffer, 0 at the end of input, or the system error.
  using Read = std::function<Result<std::size_t, int>(char* buffer, std::size_t size)>;

  // `first` is served before anything `read` gives (a hand-over's input).
  explicit LineReader(Read read, std::string first = {});

  struct Next {
    enum class Kind {
      Line,     // `line` holds it, without its line feed
      TooLong,  // a line longer than max_input_line was dropped
      End,      // the input ended, failed, or held a line that is not UTF-8
    } kind = Kind::End;
    std::string line = {};
    // False only for a last line that the input ended without a line feed.
    bool terminated = false;
  };
  Next next();

  // What was read past the line just handed out and not handed out yet.
  std::string_view buffered() const { return pending_; }

 private:
  Read read_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool discarding_ = false;  // inside an over-long line, up to its line feed
  bool input_open_ = true;
  bool ended_ = false;
};

// Writes JSON-RPC messages, each as one compact line written and flushed whole
// under one lock, so that answers from several threads never interleave.
class MessageWriter {
 public:
  explicit MessageWriter(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

  void message(const Json& message);
  void result(const Json& id, Json result);
  void error(const Json& id, int code, const char* message);
  void tools_changed();
  // Runs `work` with the lock held: nothing is written meanwhile.
  void quiet(const std::function<void()>& work);

 private:
  std::mutex lock_;
  std::function<void(std::string_view)> write_;
};

}  // namespace qv::bridge
