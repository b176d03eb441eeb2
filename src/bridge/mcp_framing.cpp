/*
 * Turns a byte stream into bounded lines and sends JSON messages back one per line. The reader
 * collects chunks in one buffer, hands out a line at each line feed and keeps the remainder for
 * the next call. The writer builds each line before it takes its lock.
 */
#include "bridge/mcp_framing.hpp"

#include <utility>

namespace qv::bridge {

LineReader::LineReader(Read read, std::string first) : read_(std::move(read)), pending_(std::move(first)) {}

LineReader::Next LineReader::next() {
  using Kind = Next::Kind;
  char chunk[8192];
  while (!ended_) {
    // The search resumes where the last one stopped, so a long line arriving in chunks is not
    // searched from its start each time.
    std::size_t lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      scanned_ = 0;
      // This line feed ends a line whose beginning was already dropped, so its tail must not be
      // served as a message.
      if (discarding_) {
        discarding_ = false;
        return {Kind::TooLong};
      }
      if (line.size() > max_input_line) return {Kind::TooLong};
      if (!json::is_valid_utf8(line)) break;
      return {Kind::Line, std::move(line), true};
    }
    scanned_ = pending_.size();
    // Exactly 524,288 bytes may still wait for a line feed; one more starts the discarding.
    if (pending_.size() > max_input_line) {
      discarding_ = true;
      pending_.clear();
      scanned_ = 0;
    }
    if (!input_open_) {
      ended_ = true;
      if (discarding_) return {Kind::TooLong};
      if (!pending_.empty() && json::is_valid_utf8(pending_)) return {Kind::Line, std::exchange(pending_, {}), false};
      break;
    }
    auto n = read_(chunk, sizeof chunk);
    // An error and the end of input are treated alike. The loop runs once more so that an
    // unterminated last line is still served.
    if (!n || *n == 0) {
      input_open_ = false;
      continue;
    }
    pending_.append(chunk, *n);
  }
  ended_ = true;
  return {Kind::End};
}

void MessageWriter::message(const Json& message) {
  std::string line = json::dump_compact(message);
  line.push_back('\n');
  std::lock_guard lock(lock_);
  write_(line);
}

void MessageWriter::result(const Json& id, Json result) {
  message(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void MessageWriter::error(const Json& id, int code, const char* text) {
  message(Json{{"error", Json{{"code", code}, {"message", text}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

void MessageWriter::tools_changed() { message(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}); }

void MessageWriter::quiet(const std::function<void()>& work) {
  std::lock_guard lock(lock_);
  work();
}

}  // namespace qv::bridge
