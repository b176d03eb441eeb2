/*
 * Strict parsing of HTTP/1.1 heads, plus the small pieces needed to build an answer. A caller
 * finds the end of a head first and passes exactly those bytes to a parser, which splits them into
 * lines, checks the first line and then reads the headers with code shared by requests and
 * answers. Header names are stored in lower case, and lookups rely on that. Anything malformed
 * yields an error, not a partial result. The same token test guards names on the way in and on the
 * way out.
 */
#include "net/http_head.hpp"

#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"

namespace qv::net {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  // An empty name is no token, so a header line that starts with its colon is refused.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects lower_name in lower case already. When a name repeats, the last value wins. The pointer
// leads into the vector and is valid only while that is unchanged.
const std::string* find_in(const std::vector<Header>& headers, std::string_view lower_name) {
  const std::string* found = nullptr;
  for (const Header& h : headers)
    if (h.name == lower_name) found = &h.value;
  return found;
}

// Splits a head (ending in the blank line) into its CR LF lines, without the
// blank line. A bare CR, a bare LF or a NUL anywhere is refused.
Result<std::vector<std::string_view>, ReadError> split_lines(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return err(ReadError::BadHead);
  if (!json::is_valid_utf8(head)) return err(ReadError::BadHead);
  // Drops the blank line's CR LF but keeps the one ending the last line, so each search below
  // succeeds: "A\r\n\r\n" becomes "A\r\n" and yields the single line "A". The lines are views into
  // head, which must outlive them.
  std::string_view rest = head.substr(0, head.size() - 2);
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t crlf = rest.find("\r\n");
    std::string_view line = rest.substr(0, crlf);
    // The line stops at the first CR LF pair, so a CR or LF found inside it stands alone.
    for (char c : line)
      if (c == '\r' || c == '\n' || c == '\0') return err(ReadError::BadHead);
    lines.push_back(line);
    rest.remove_prefix(crlf + 2);
  }
  return lines;
}

// Header lines after the first line. Empty lines are skipped (only the last
// one can be empty here, and it was cut off). A line that begins with white
// space continues the one before it (obs-fold) and is refused; so is white
// space between the name and the colon.
Result<std::vector<Header>, ReadError> parse_headers(const std::vector<std::string_view>& lines) {
  std::vector<Header> headers;
  bool content_length_seen = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return err(ReadError::BadHead);
    std::size_t colon = line.find(':');
    // A space before the colon fails here, as a space is no token character.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return err(ReadError::BadHead);
    Header h{lower_ascii(line.substr(0, colon)), std::string(text::trim_white_space(line.substr(colon + 1)))};
    if (h.name == "content-length") {
      // Refused even when both values agree: a lookup would silently return just one of them.
      if (content_length_seen) return err(ReadError::BadHead);
      content_length_seen = true;
    }
    headers.push_back(std::move(h));
  }
  return headers;
}

}  // namespace

const std::string* RequestHead::find(std::string_view lower_name) const { return find_in(headers, lower_name); }
const std::string* AnswerHead::find(std::string_view lower_name) const { return find_in(headers, lower_name); }

int refusal_status(ReadError error) {
  return error == ReadError::HeadTooLarge || error == ReadError::BodyTooLarge ? 413 : 400;
}

std::optional<std::size_t> head_end(std::string_view bytes, std::size_t from) {
  // Steps back three bytes for an end split between reads. If 17 bytes ended in "\r\n\r" and "\n"
  // follows, the search starts at 14, matches there and returns 18.
  from = from > 3 ? from - 3 : 0;
  if (from >= bytes.size()) return std::nullopt;
  std::size_t at = bytes.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

Result<RequestHead, ReadError> parse_request_head(std::string_view head) {
  auto lines = QV_TRY(split_lines(head));
  if (lines.empty()) return err(ReadError::BadHead);
  std::string_view line = lines[0];
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are accepted. In "GET /a HTTP/1.1" they are at 3 and 6, which gives a
  // target of two characters from position 4.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
    return err(ReadError::BadHead);
  RequestHead out;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  out.version = line.substr(second + 1);
  // Two spaces in a row leave an empty target, which must be ruled out before front() is called.
  if (!is_token(out.method) || out.version != "HTTP/1.1" || out.target.empty() || out.target.front() != '/')
    return err(ReadError::BadHead);
  out.headers = QV_TRY(parse_headers(lines));
  return out;
}

Result<AnswerHead, ReadError> parse_answer_head(std::string_view head) {
  auto lines = QV_TRY(split_lines(head));
  if (lines.empty()) return err(ReadError::BadHead);
  std::string_view line = lines[0];
  // "HTTP/1.x NNN" then an optional " reason".
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return err(ReadError::BadHead);
  AnswerHead out;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return err(ReadError::BadHead);
    out.status = out.status * 10 + (line[i] - '0');
  }
  // "HTTP/1.1 200" and "HTTP/1.1 200 " both pass with an empty reason, while a fourth digit in
  // place of the space is refused.
  if (line.size() > 12) {
    if (line[12] != ' ') return err(ReadError::BadHead);
    out.reason = line.substr(13);
  }
  out.headers = QV_TRY(parse_headers(lines));
  return out;
}

std::optional<std::uint64_t> parse_length(std::string_view text, bool plus_allowed) {
  if (plus_allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value can't wrap. At 1844674407370955161 a next digit of 5
    // gives exactly the maximum and passes; a 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t, ReadError> body_length(const RequestHead& head) {
  // Checked first, so a request that carries both headers is refused whatever its content-length
  // says. With neither header the body is empty.
  if (head.find("transfer-encoding")) return err(ReadError::BadLength);
  const std::string* length = head.find("content-length");
  if (!length) return std::uint64_t{0};
  auto value = parse_length(*length);
  if (!value) return err(ReadError::BadLength);
  return *value;
}

std::optional<std::string_view> get_target(std::string_view request_line) {
  if (request_line.size() < 4 || request_line.substr(0, 4) != "GET ") return std::nullopt;
  std::string_view target = request_line.substr(4);
  // Without a second space the target runs to the end of the text. The result is a view into
  // request_line.
  return target.substr(0, target.find(' '));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

bool header_allowed(std::string_view name, std::string_view value) {
  if (!is_token(name)) return false;
  // As unsigned char, bytes from 0x80 up pass; as signed values they would fall below 0x20.
  // Refusing CR and LF keeps a value from starting a header line of its own.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// No header is added here, so a Content-Length has to come from the caller. A header that fails
// the check is left out and the rest of the answer is still built.
std::string answer_bytes(int status, const HeaderList& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (!header_allowed(name, value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace qv::net
