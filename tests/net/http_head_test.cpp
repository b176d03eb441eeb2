/*
 * Checks the HTTP/1.1 text layer with strings alone, without sockets: finding the end of a head,
 * parsing request and answer heads, deriving the body length and writing answers. Request heads go
 * through outcome(), which turns either result into one string, so a table can hold accepted and
 * refused input side by side. A body length is read from a head that has already parsed, so input
 * can be refused at either stage, and the tests tell the two apart. On the writing side, headers
 * that could break the framing are dropped.
 */
#include "net/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::net {
namespace {

// Renders a parsed head as method, target and then each header in order, for example "GET / [a=1]
// [a=2]", or the error as "refused" and its number. Names appear in lower case and values without
// outer blanks because the parser delivers them so.
std::string outcome(std::string_view head) {
  auto r = parse_request_head(head);
  if (!r) return "refused " + std::to_string(static_cast<int>(r.error()));
  std::string out = r->method + " " + r->target;
  for (const Header& h : r->headers) out += " [" + h.name + "=" + h.value + "]";
  return out;
}

const std::string bad = "refused " + std::to_string(static_cast<int>(ReadError::BadHead));

TEST(RequestHead, ReadsTheStrictFormAndRefusesEverythingElse) {
  struct Case {
    std::string head;
    std::string expected;
  };
  // A repeated ordinary header is kept twice, but a second Content-Length is refused even when the
  // values agree. The case with a NUL byte passes its length of 26, since a C string would end at
  // the NUL; the escape takes three octal digits, so the 2 after it is a character of its own.
  const Case cases[] = {
      {"POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:5\r\nContent-Type:  application/json \r\n\r\n",
       "POST /v1/hello [host=127.0.0.1:5] [content-type=application/json]"},
      {"post /x?q=1 HTTP/1.1\r\nX-MiXed: a:b\r\n\r\n", "post /x?q=1 [x-mixed=a:b]"},  // the method's case is kept
      {"GET / HTTP/1.1\r\n\r\n", "GET /"},
      {"GET / HTTP/1.1\r\nEmpty:\r\n\r\n", "GET / [empty=]"},
      {"GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "GET / [a=1] [a=2]"},
      // the request line
      {"GET  / HTTP/1.1\r\n\r\n", bad},
      {"GET / HTTP/1.1 \r\n\r\n", bad},
      {"GET / HTTP/1.0\r\n\r\n", bad},
      {"GET x HTTP/1.1\r\n\r\n", bad},
      {"GET /\r\n\r\n", bad},
      {" / HTTP/1.1\r\n\r\n", bad},
      {"G(T / HTTP/1.1\r\n\r\n", bad},
      // header lines
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded: 2\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", bad},
      // bytes that no head holds
      {"GET / HTTP/1.1\r\nA: 1\n2\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", bad},
      {std::string("GET / HTTP/1.1\r\nA: 1\0002\r\n\r\n", 26), bad},
      {"GET / HTTP/1.1\r\nA: \xff\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n", bad},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.head), c.expected) << c.head;
}

TEST(RequestHead, ARepeatedHeaderReplacesTheEarlierOne) {
  auto r = parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n");
  ASSERT_TRUE(r);
  // The list of headers keeps both entries; it is the lookup that prefers the last. Names are
  // looked up in lower case, and an absent one gives a null pointer.
  EXPECT_EQ(*r->find("host"), "b");
  EXPECT_EQ(r->find("origin"), nullptr);
}

TEST(RequestHead, TheEndIsFoundAcrossReads) {
  std::string bytes = "GET / HTTP/1.1\r\nA: 1\r\n\r";
  EXPECT_FALSE(head_end(bytes));
  // The first 23 bytes end inside the terminator, which starts at offset 20. A search resumed at
  // 23 must therefore step back a little, or it would miss the end at 24, which is 28 bytes less
  // the 4 of "body".
  std::size_t searched = bytes.size();
  bytes += "\nbody";
  EXPECT_EQ(head_end(bytes, searched), bytes.size() - 4);
  EXPECT_FALSE(head_end("\r\n\r"));
}

TEST(BodyLength, ContentLengthOnlyAndOnlyDigits) {
  // Keeps a head that does not parse apart from a length that is refused. The cases below expect
  // "bad length", so their heads must parse first.
  auto length_of = [](std::string headers) -> std::string {
    auto head = parse_request_head("POST / HTTP/1.1\r\n" + headers + "\r\n");
    if (!head) return "bad head";
    auto n = body_length(*head);
    return n ? std::to_string(*n) : "bad length";
  };
  EXPECT_EQ(length_of(""), "0");
  EXPECT_EQ(length_of("Content-Length: 65536\r\n"), "65536");
  EXPECT_EQ(length_of("Content-Length: 007\r\n"), "7");
  // The largest 64-bit value is still accepted; the list below holds the next number, which must
  // be refused and not wrap to 0.
  EXPECT_EQ(length_of("Content-Length: 18446744073709551615\r\n"), "18446744073709551615");
  for (std::string value : {"", "+5", "-1", "0x10", "1 2", "18446744073709551616", "1,1"})
    EXPECT_EQ(length_of("Content-Length: " + value + "\r\n"), "bad length") << value;
  // Any Transfer-Encoding is refused, even beside a valid Content-Length, so that two framings
  // never compete.
  EXPECT_EQ(length_of("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), "bad length");
  EXPECT_EQ(length_of("Transfer-Encoding: identity\r\n"), "bad length");
}

TEST(BodyLength, ASignIsTakenOnlyWhereAServerAllowsIt) {
  // With the flag set, one leading plus is allowed, but digits must still follow it.
  EXPECT_EQ(parse_length("+5", true), 5u);
  EXPECT_EQ(parse_length("+", true), std::nullopt);
  EXPECT_EQ(parse_length("++5", true), std::nullopt);
  EXPECT_EQ(parse_length("+5", false), std::nullopt);
}

TEST(AnswerHead, StatusReasonAndHeaders) {
  auto a = parse_answer_head("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 101);
  EXPECT_EQ(a->reason, "Switching Protocols");
  EXPECT_EQ(*a->find("upgrade"), "websocket");
  // Unlike a request head, an answer may be HTTP/1.0 and may leave out the reason, which is then
  // empty.
  auto bare = parse_answer_head("HTTP/1.0 404\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  EXPECT_EQ(bare->reason, "");
  for (std::string_view head : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 200OK\r\n\r\n",
                                "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n"})
    EXPECT_FALSE(parse_answer_head(head)) << head;
}

// More lenient than parse_request_head: the version may be missing and the target may be empty.
// What is required is the exact prefix "GET " with its blank, so "GET " gives an empty target and
// "GET" gives none.
TEST(GetTarget, TheSignInRedirectsReadingOfARequestLine) {
  EXPECT_EQ(get_target("GET /callback?code=1 HTTP/1.1"), "/callback?code=1");
  EXPECT_EQ(get_target("GET /callback"), "/callback");
  EXPECT_EQ(get_target("GET "), "");
  EXPECT_EQ(get_target("GET"), std::nullopt);
  EXPECT_EQ(get_target("get /"), std::nullopt);
  EXPECT_EQ(get_target("POST / HTTP/1.1"), std::nullopt);
}

TEST(AnswerBytes, HeadersInTheGivenOrderAndNoneThatCouldSplitTheAnswer) {
  EXPECT_EQ(answer_bytes(423, {{"Content-Type", "application/json"}, {"Content-Length", "2"}}, "{}"),
            "HTTP/1.1 423 Locked\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  // A bad name or a value with a line break drops that header alone, and the answer is still
  // written. A tab is allowed in a value, and a status without a known reason gets "Error".
  EXPECT_EQ(answer_bytes(418, {{"X-Evil", "a\r\nSet-Cookie: b"}, {"Bad Name", "x"}, {"Ok", "tab\there"}}, ""),
            "HTTP/1.1 418 Error\r\nOk: tab\there\r\n\r\n");
  EXPECT_EQ(refusal_status(ReadError::HeadTooLarge), 413);
  EXPECT_EQ(refusal_status(ReadError::BodyTooLarge), 413);
  EXPECT_EQ(refusal_status(ReadError::TimedOut), 400);
}

}  // namespace
}  // namespace qv::net
