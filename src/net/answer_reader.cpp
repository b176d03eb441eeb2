/*
 * Writes HTTP/1.1 requests and reads their answers over a blocking connection. read_answer reads
 * the head first, then picks the body's framing from the status and headers, and hands the bytes
 * that arrived behind the head to the body reader. The reads go through read_more, which measures
 * them against one deadline fixed at the start. ChunkedBody does no reading itself: it is fed
 * pieces of any size and keeps its place between calls.
 */
#include "net/answer_reader.hpp"

#include <algorithm>
#include <cerrno>

namespace qv::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t read_size = 16 * 1024;
// A chunk-size line or a trailer line longer than this is not a real one.
constexpr std::size_t max_line = 4096;

// Reads whatever comes next before `deadline`; 0 bytes when the peer closed.
Result<std::size_t, AnswerError> read_more(platform::TcpConnection& c, std::string& into, Clock::time_point deadline) {
  // The timeout is set anew from the time left before each read, so a peer that sends a byte now
  // and then cannot stretch the total. A rest under one millisecond rounds down to 0 and counts as
  // timed out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return err(AnswerError::TimedOut);
  c.set_read_timeout(left);
  char buffer[read_size];
  auto n = c.read(buffer, sizeof buffer);
  // EAGAIN and EWOULDBLOCK are how a socket read reports that its timeout ran out; other errors
  // are real failures.
  if (!n) return err(n.error() == EAGAIN || n.error() == EWOULDBLOCK ? AnswerError::TimedOut : AnswerError::Failed);
  into.append(buffer, *n);
  return *n;
}

AnswerError of(ReadError e) { return e == ReadError::HeadTooLarge ? AnswerError::TooLarge : AnswerError::Malformed; }

Result<AnswerStart, AnswerError> head_until(platform::TcpConnection& c, const AnswerLimits& limits,
                                            Clock::time_point deadline) {
  std::string bytes;
  std::size_t searched = 0;
  for (;;) {
    if (auto end = head_end(bytes, searched)) {
      // The limit is checked twice: here for a head that is complete but too long, and below for
      // one that has passed the limit without ending, so the buffer cannot grow without bound.
      if (*end > limits.head_max) return err(AnswerError::TooLarge);
      auto head = parse_answer_head(std::string_view(bytes).substr(0, *end));
      if (!head) return err(of(head.error()));
      // One read can run past the head. Those bytes already belong to the body, or to the next
      // protocol after an upgrade, and would be lost if they were not returned.
      return AnswerStart{std::move(head).value(), bytes.substr(*end)};
    }
    if (bytes.size() > limits.head_max) return err(AnswerError::TooLarge);
    searched = bytes.size();
    std::size_t n = QV_TRY(read_more(c, bytes, deadline));
    if (n == 0) return err(AnswerError::Closed);
  }
}

// Looks at the last coding in the list, since that one frames the message: "gzip, Chunked" is cut
// to "Chunked" and matches, "chunked, gzip" does not. OR with 0x20 turns upper-case letters into
// lower case.
bool ends_in_chunked(const std::string& transfer_encoding) {
  std::string_view v = transfer_encoding;
  std::size_t comma = v.rfind(',');
  if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i)
    if ((v[i] | 0x20) != "chunked"[i]) return false;
  return true;
}

}  // namespace

// No header is added here, so a caller that sends a body must give its Content-Length in
// `headers`.
std::string request_bytes(std::string_view method, std::string_view target, const HeaderList& headers,
                          std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers)
    if (header_allowed(name, value)) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

Result<AnswerStart, AnswerError> read_answer_head(platform::TcpConnection& c, const AnswerLimits& limits) {
  return head_until(c, limits, Clock::now() + limits.time);
}

Result<Answer, AnswerError> read_answer(platform::TcpConnection& c, const AnswerLimits& limits) {
  auto deadline = Clock::now() + limits.time;
  AnswerStart start = QV_TRY(head_until(c, limits, deadline));
  Answer out{std::move(start.head), {}};
  std::string bytes = std::move(start.rest);
  int status = out.head.status;
  // These answers end with their head whatever their headers say. Waiting for a body could only
  // run into the deadline or the peer's close.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return out;

  // Transfer-Encoding is looked at before Content-Length and wins when both are present. A coding
  // list that does not end in chunked is refused, not read up to the close.
  if (const std::string* te = out.head.find("transfer-encoding")) {
    if (!ends_in_chunked(*te)) return err(AnswerError::Malformed);
    ChunkedBody chunked(limits.body_max);
    std::string next = std::move(bytes);
    for (;;) {
      switch (chunked.feed(next)) {
        case ChunkedBody::State::Done: out.body = std::move(chunked.body()); return out;
        case ChunkedBody::State::Malformed: return err(AnswerError::Malformed);
        case ChunkedBody::State::TooLarge: return err(AnswerError::TooLarge);
        // This break leaves the switch only; the loop goes on to read more.
        case ChunkedBody::State::More: break;
      }
      next.clear();
      if (QV_TRY(read_more(c, next, deadline)) == 0) return err(AnswerError::Closed);
    }
  }

  if (const std::string* length_text = out.head.find("content-length")) {
    auto length = parse_length(*length_text);
    if (!length) return err(AnswerError::Malformed);
    // The announced length is checked before any more of the body is read, so an oversized answer
    // fails at once.
    if (*length > limits.body_max) return err(AnswerError::TooLarge);
    while (bytes.size() < *length)
      if (QV_TRY(read_more(c, bytes, deadline)) == 0) return err(AnswerError::Closed);
    bytes.resize(static_cast<std::size_t>(*length));  // a peer's extra bytes are not part of this answer
    out.body = std::move(bytes);
    return out;
  }

  // Without framing, the peer's close is the normal end of the body, where the framed cases above
  // treat it as an error.
  for (;;) {
    if (bytes.size() > limits.body_max) return err(AnswerError::TooLarge);
    if (QV_TRY(read_more(c, bytes, deadline)) == 0) break;
  }
  if (bytes.size() > limits.body_max) return err(AnswerError::TooLarge);
  out.body = std::move(bytes);
  return out;
}

ChunkedBody::State ChunkedBody::feed(std::string_view bytes) {
  pending_.append(bytes);
  return step();
}

// Runs the stages over pending_ until the bytes run out or the body ends. `at` marks how far they
// are used up. An incomplete line is left unconsumed and searched again on the next feed, so a
// CRLF split between two reads is still found.
ChunkedBody::State ChunkedBody::step() {
  std::size_t at = 0;
  auto line = [&](std::string_view& out) -> std::optional<State> {
    std::size_t crlf = pending_.find("\r\n", at);
    if (crlf == std::string::npos) {
      // A line that is already too long fails without waiting for its end, which keeps pending_
      // from growing on a line that never ends.
      if (pending_.size() - at > max_line) return State::Malformed;
      return State::More;
    }
    if (crlf - at > max_line) return State::Malformed;
    out = std::string_view(pending_).substr(at, crlf - at);
    at = crlf + 2;
    return std::nullopt;
  };
  State result = State::More;
  for (;;) {
    if (stage_ == Stage::Done) {
      result = State::Done;
      break;
    }
    if (stage_ == Stage::Size) {
      std::string_view l;
      if (auto s = line(l)) {
        result = *s;
        break;
      }
      std::string_view digits = l.substr(0, l.find(';'));
      while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
      // Fifteen hex digits are 60 bits, so the sum below cannot overflow a 64-bit size. For
      // "1A;x=1" the digits are "1A", which gives 1 * 16 + 10 = 26.
      if (digits.empty() || digits.size() > 15) return State::Malformed;
      std::size_t size = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return State::Malformed;
        size = size * 16 + static_cast<std::size_t>(d);
      }
      // Testing `size` against max_ first keeps the subtraction from wrapping. With a limit of 100
      // and 90 bytes held, a chunk of 20 fails, because 90 is more than 80.
      if (size > max_ || body_.size() > max_ - size) return State::TooLarge;
      left_ = size;
      stage_ = size == 0 ? Stage::Trailer : Stage::Data;
    } else if (stage_ == Stage::Data) {
      // A chunk may arrive over several feeds: left_ carries what is still due, and the stage
      // changes only when it reaches 0.
      std::size_t take = std::min(left_, pending_.size() - at);
      body_.append(pending_, at, take);
      at += take;
      left_ -= take;
      if (left_ > 0) break;
      stage_ = Stage::DataEnd;
    } else if (stage_ == Stage::DataEnd) {
      if (pending_.size() - at < 2) break;
      if (pending_.compare(at, 2, "\r\n") != 0) return State::Malformed;
      at += 2;
      stage_ = Stage::Size;
    } else {  // Trailer: lines up to the empty one
      std::string_view l;
      if (auto s = line(l)) {
        result = *s;
        break;
      }
      // In "0\r\n\r\n" the zero size leads here and the empty line ends the body. Trailer lines
      // before it are skipped.
      if (l.empty()) stage_ = Stage::Done;
    }
  }
  // Erased once, after the loop, because the line views point into pending_ and `at` counts from
  // its start.
  pending_.erase(0, at);
  return result;
}

}  // namespace qv::net
