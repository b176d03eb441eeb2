// HTTP/1.1 heads as our local servers and clients read them, and the answers
// they write. Nothing here does input or output: the Asio connection
// (connection.hpp) and the blocking client reader (answer_reader.hpp) feed
// these functions the bytes they hold.
//
// A request head is read strictly, for servers that answer only programs on
// this computer: valid UTF-8; lines end in CR LF; the request line is exactly
// "METHOD SP target SP HTTP/1.1" with a target beginning with "/"; every
// header line holds a ":"; a line folded onto the one before it
// (obs-fold) and a second Content-Length are refused, because two readers
// could frame such a request differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::net {

// A header as read: the name without surrounding white space and in ASCII
// lower case, the value without surrounding white space.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct RequestHead {
  std::string method;  // case kept: "POST" and "post" differ
  std::string target;
  std::string version;
  std::vector<Header> headers;  // in the order they came

  // The value of the last header called `lower_name`: a repeated header
  // replaces an earlier one. Nothing when there is none.
  const std::string* find(std::string_view lower_name) const;
};

struct AnswerHead {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  const std::string* find(std::string_view lower_name) const;
};

// Why a request could not be read. Servers map these to their own answers;
// `refusal_status` gives the usual status.
enum class ReadError {
  Closed,        // the peer closed before the head or body was complete
  Failed,        // a read failed; the system error comes with it
  TimedOut,      // a head, idle or overall limit passed
  HeadTooLarge,  // no end of head within the head limit
  BadHead,       // the head breaks the rules above
  BadLength,     // Transfer-Encoding, or a Content-Length that is not a number
  BodyTooLarge,  // the declared length is above the body limit
  BodyTooLong,   // more bytes came than the declared length
};

// 413 for the two size refusals, 400 for every other.
int refusal_status(ReadError error);

// The offset just past the first "\r\n\r\n" in `bytes`, or nothing. The
// search starts at `from` (less three, so a terminator split across two reads
// is found), so a reader that appends can search only what is new.
std::optional<std::size_t> head_end(std::string_view bytes, std::size_t from = 0);

// `head` is everything up to and including the blank line.
Result<RequestHead, ReadError> parse_request_head(std::string_view head);

// A status line "HTTP/1.x NNN reason" and its headers, folded lines refused.
// `head` is everything up to and including the blank line.
Result<AnswerHead, ReadError> parse_answer_head(std::string_view head);

// ASCII digits only (with one leading "+" when `plus_allowed`), at least one
// digit, within 64 bits. Nothing otherwise.
std::optional<std::uint64_t> parse_length(std::string_view text, bool plus_allowed = false);

// The body length a strict server reads: a Transfer-Encoding header or a
// Content-Length that is not a number is BadLength; no Content-Length is 0.
Result<std::uint64_t, ReadError> body_length(const RequestHead& head);

// The request target of a browser's request line "GET <target>[ <rest>]",
// read leniently as the sign-in redirects are: the bytes after "GET " up to
// the next space or the end of the line. Nothing when the line does not begin
// with "GET " (upper case, one space).
std::optional<std::string_view> get_target(std::string_view request_line);

// 200 "OK", 202 "Accepted", 302 "Found", 400 "Bad Request", 401
// "Unauthorized", 403 "Forbidden", 404 "Not Found", 405 "Method Not Allowed",
// 409 "Conflict", 413 "Payload Too Large", 423 "Locked", 429 "Too Many
// Requests"; any other status "Error".
std::string_view reason_phrase(int status);

// Whether a header may be written: a token name, and a value without CR,
// LF, NUL or other control bytes but the tab.
bool header_allowed(std::string_view name, std::string_view value);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The whole answer: "HTTP/1.1 <status> <reason>", the headers in the order
// given, the blank line, the body. The caller lists Content-Length (and every
// other header) itself, so each server keeps its own header order. A header
// that `header_allowed` refuses is left out rather than split the answer.
std::string answer_bytes(int status, const HeaderList& headers, std::string_view body);

}  // namespace qv::net
