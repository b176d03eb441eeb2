/*
 * Checks the JSON readers, writers and message helpers against literal texts. The strict reader is
 * the reference: the bulk reader must accept the same texts with the same values and number kinds,
 * and refuse the same ones, while the append functions must write byte for byte what dump_compact
 * writes. Refusals run through four readers from one table. The last tests cover a reader and
 * writer pair that gives numbers back as they were spelled, which the plain pair does not.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/json_kinds.hpp"

namespace qv::json {
namespace {

using namespace std::string_literals;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, NestingUpTo128LevelsIsRead) {
  auto ok = parse_strict(nested(128));
  ASSERT_TRUE(ok) << ok.error().message;
  std::string mixed;
  // Each turn opens an array and an object, so 64 turns make 128 levels: both kinds count towards
  // one limit.
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  mixed += "0";
  for (int i = 0; i < 64; ++i) mixed += "}]";
  EXPECT_TRUE(parse_strict(mixed));
}

TEST(StrictReader, NestingOf129LevelsIsRefusedWhereItStarts) {
  auto deep = parse_strict(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
  // The 129th bracket stands at index 128, so the offset counts the bytes up to and including it.
  EXPECT_EQ(deep.error().offset, 129u);

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_strict(objects));
}

struct Refused {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  // A std::string, not a char pointer, because several cases contain NUL bytes that would end a C
  // string.
  std::string text;
  std::string message_part;
};

class StrictReaderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(StrictReaderRefuses, Text) {
  auto r = parse_strict(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_NE(r.error().message.find(GetParam().message_part), std::string::npos) << r.error().message;
  EXPECT_FALSE(parse_strict_ordered(GetParam().text));
  EXPECT_FALSE(parse_strict_bulk(GetParam().text));
  EXPECT_FALSE(parse_strict_bulk_ordered(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReaderRefuses,
    ::testing::Values(
        Refused{"duplicate_top", R"({"a":1,"a":2})", "duplicate key \"a\""},
        Refused{"duplicate_nested", R"({"x":{"k":true,"k":true}})", "duplicate key \"k\""},
        Refused{"duplicate_after_escape", R"({"a":1,"\u0061":2})", "duplicate key"},
        Refused{"bom", "\xEF\xBB\xBF{}", "byte-order mark"},
        Refused{"trailing_text", R"({"a":1} x)", "parse error"},
        Refused{"two_values", "1 2", "parse error"},
        Refused{"truncated", R"({"a":)", "parse error"},
        Refused{"empty", "", "parse error"},
        Refused{"invalid_utf8_in_string", "\"\xC3\x28\"", "UTF-8"},
        Refused{"overlong_utf8", "\"\xC0\xAF\"", "UTF-8"},
        Refused{"lone_surrogate_bytes", "\"\xED\xA0\x80\"", "UTF-8"},
        Refused{"huge_float", "1e400", "overflow"},
        Refused{"comment", "// x\n1", "parse error"},
        Refused{"single_quotes", "{'a':1}", "parse error"},
        // A raw NUL is not JSON anywhere; only the \u0000 escape is.
        Refused{"nul_after_value", "{\"a\":1}\0{\"b\":2}"s, "NUL"},
        Refused{"nul_padding", std::string("[1]") + std::string(4096, '\0'), "NUL"},
        Refused{"nul_before_value", "\0[]"s, "NUL"},
        Refused{"nul_in_string", "\"a\0b\""s, "NUL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictReader, ANulByteIsRefusedWhereItStandsAndItsEscapeIsRead) {
  auto r = parse_strict("{\"id\":51} \0{\"id\":52}"s);
  ASSERT_FALSE(r);
  // Nine bytes of object and one space come first, so this is the index of the NUL itself.
  EXPECT_EQ(r.error().offset, 10u);
  auto escaped = parse_strict(R"("a\u0000b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->get<std::string>(), "a\0b"s);
}

TEST(StrictReader, DuplicateKeysInSiblingObjectsAreFine) {
  auto r = parse_strict(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1]["a"], 2);
}

TEST(StrictReader, KeepsTheExactKindOfEachNumber) {
  // 18446744073709551615 is the largest unsigned 64-bit value; one more no longer fits and becomes
  // a float. 1.0 and 1e3 are floats by their spelling, although their values are whole.
  auto r = parse_strict(R"({"u":5,"neg":-1,"f":1.0,"e":1e3,"big":18446744073709551615,"over":18446744073709551616})");
  ASSERT_TRUE(r);
  const Json& j = *r;
  EXPECT_EQ(j["u"].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(j["neg"].type(), Json::value_t::number_integer);
  EXPECT_EQ(j["f"].type(), Json::value_t::number_float);
  EXPECT_EQ(j["e"].type(), Json::value_t::number_float);
  EXPECT_EQ(j["big"].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(j["over"].type(), Json::value_t::number_float);
  EXPECT_EQ(as_u64(j["u"]), 5u);
  // No conversion takes place: a float is not a u64 even when it is whole, and a negative integer
  // gives an empty optional rather than wrapping.
  EXPECT_EQ(as_u64(j["f"]), std::nullopt);
  EXPECT_EQ(as_u64(j["neg"]), std::nullopt);
  EXPECT_EQ(as_i64(j["neg"]), -1);
}

TEST(StrictReader, WhiteSpaceAroundTheValueIsAllowed) {
  EXPECT_TRUE(parse_strict(" \n\t{\"a\": [1, 2]}\r\n "));
}

TEST(StrictReader, OrderedFormKeepsKeyOrder) {
  auto r = parse_strict_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":2,"m":3})");
}

TEST(StrictReader, ErrorOffsetPointsNearTheFault) {
  auto r = parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(r);
  // The second key's letter is at index 8 and its value at index 11, so the window runs from the
  // repeated key to its value.
  EXPECT_GE(r.error().offset, 8u);
  EXPECT_LE(r.error().offset, 11u);
}

TEST(BulkReader, ReadsWhatTheStrictReaderReadsKindForKind) {
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += "}";
  // The number row covers both zeros, the lowest signed 64-bit integer and one below it, and
  // 1e-400, which underflows and is accepted where 1e400 is refused. The string row leaves its raw
  // literal before the \xC3 bytes, since a raw literal would keep the backslashes.
  const std::vector<std::string> texts = {
      R"({"u":5,"neg":-1,"f":1.0,"e":1e3,"E":2E-3,"big":18446744073709551615,"over":18446744073709551616})",
      R"([-0,-0.0,0,-9223372036854775808,-9223372036854775809,1e308,4.9e-324,1e-400,0.1])",
      R"(["a\u0000b\n\t\"\\\/","\ud83d\udd11","K\u00f6nig","\u2019","raw K)" "\xC3\xB6nig\"]",
      R"({"z":1,"a":{"y":[true,false,null,{}],"b":[]},"m":"x"})",
      " \n\t{\"a\": [1, 2]}\r\n ",
      many_keys,
      nested(128),
  };
  for (const auto& text : texts) {
    const auto strict = parse_strict(text);
    const auto bulk = parse_strict_bulk(text);
    ASSERT_TRUE(strict) << text;
    ASSERT_TRUE(bulk) << text << ": " << bulk.error().message;
    // Plain == in nlohmann::json treats 1 and 1.0 as equal, so it would not notice a number that
    // changed kind.
    EXPECT_TRUE(testing::same_json(*strict, *bulk)) << text;
    const auto ordered = parse_strict_bulk_ordered(text);
    ASSERT_TRUE(ordered) << text;
    EXPECT_TRUE(testing::same_json(*parse_strict_ordered(text), *ordered)) << text;
  }

  const auto deep = parse_strict_bulk(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels");
  // Raw control characters deep in a long string, where RapidJSON scans
  // in blocks.
  const auto raw = [](char c) { return "[\"" + std::string(40, 'a') + c + std::string(40, 'a') + "\"]"; };
  // The first text drops the closing brace of many_keys and adds k33 again, so the duplicate sits
  // in an object of 40 keys. The two surrogate escapes have no partner, and the raw control
  // characters are all below 0x20.
  for (const std::string& bad : {many_keys.substr(0, many_keys.size() - 1) + ",\"k33\":0}", std::string(R"(["\udc00"])"),
                                 std::string(R"(["\ud800"])"), std::string("[1,]"), std::string("01"), raw('\x1A'),
                                 raw('\x1B'), raw('\x1F'), raw('\x19'), raw('\n')}) {
    EXPECT_FALSE(parse_strict(bad)) << bad;
    EXPECT_FALSE(parse_strict_bulk(bad)) << bad;
    EXPECT_FALSE(parse_strict_bulk_ordered(bad)) << bad;
  }
}

TEST(ValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // emoji kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: every byte replaced
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},           // a real U+FFFD is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    // Valid text is exactly the text that comes back unchanged; this holds for a real U+FFFD too,
    // because replacing nothing leaves it as it is.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Writers, CompactAndTwoSpacePrettyForms) {
  // OrderedJson keeps insertion order, so device stays first although active_key sorts before it.
  OrderedJson record;
  record["device"] = OrderedJson{{"tier", "t"}, {"name", "K\xC3\xB6nig \"1\"\n"}};
  record["active_key"] = nullptr;
  record["list"] = OrderedJson::array();
  record["empty"] = OrderedJson::object();
  EXPECT_EQ(dump_compact(record),
            "{\"device\":{\"tier\":\"t\",\"name\":\"K\xC3\xB6nig \\\"1\\\"\\n\"},\"active_key\":null,"
            "\"list\":[],\"empty\":{}}");
  EXPECT_EQ(dump_pretty(record),
            "{\n"
            "  \"device\": {\n"
            "    \"tier\": \"t\",\n"
            "    \"name\": \"K\xC3\xB6nig \\\"1\\\"\\n\"\n"
            "  },\n"
            "  \"active_key\": null,\n"
            "  \"list\": [],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(Writers, ControlCharactersAreEscapedAndInvalidUtf8NeverThrows) {
  Json j = std::string("\x01\x1F\x7F/");
  // Control characters below 0x20 are escaped with lower-case hex digits, while 0x7F and the slash
  // pass through raw.
  EXPECT_EQ(dump_compact(j), "\"\\u0001\\u001f\x7F/\"");
  Json bad = std::string("a\xFF");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD\"");
}

TEST(Writers, AppendQuotedWritesWhatTheCompactWriterWrites) {
  // The length 4 is needed for the text that starts with a NUL. The long texts put the first byte
  // of interest at index 16 or 21, which is the start of an eight-byte word or the middle of one,
  // counted from the start of the text.
  const std::vector<std::string> texts = {
      "", "plain words", "\"quoted\" \\ back", "\b\f\n\r\t", std::string("\x00\x01\x1F\x7F", 4),
      "K\xC3\xB6nig \xE2\x80\x99 \xF0\x9F\x94\x91", "a\xFF b", "\xC3", "run of plain text then \n and more",
      // Past the first eight bytes, where plain runs are skipped a word at a
      // time.
      std::string(21, 'a') + "\xE2\x80\x99" + std::string(21, 'b') + "\"" + std::string(9, 'c'),
      std::string(21, 'a') + "\xEF\xBF\xBD" + std::string(21, 'b'), std::string(21, 'a') + "\xED\xA0\x80 b",
      std::string(21, 'a') + "\x1F" + std::string(17, 'b') + "\xF0\x9F\x94", std::string(16, 'a') + "\x7F\x20\x21",
  };
  for (const auto& text : texts) {
    std::string out = "prefix:";
    append_quoted(out, text);
    EXPECT_EQ(out, "prefix:" + dump_compact(Json(text))) << dump_compact(Json(text));
  }
}

TEST(Writers, AppendCompactWritesWhatTheCompactWriterWrites) {
  // Besides number limits, these cover an invalid byte in a key, an empty key, the smallest double
  // above zero and a binary value, for which JSON has no form of its own; whatever dump_compact
  // writes for them is the expected text.
  const std::vector<Json> values = {
      Json::parse(R"({"z":[1,-2,18446744073709551615,-9223372036854775808,true,false,null],"a":{"":{}},"m":[]})"),
      Json::parse(R"([1.5,1e300,-0.0,1.0,0.1,5e-324,"t\u0001\"x"])"),
      Json(std::string("keys \xFF and values")),
      Json::object({{std::string("bad \xC3 key"), "v"}}),
      Json::binary({1, 2, 3}),
      Json(),
  };
  for (const auto& value : values) {
    std::string out = "prefix:";
    append_compact(out, value);
    EXPECT_EQ(out, "prefix:" + dump_compact(value));
  }
}

TEST(Unexpected, DescribesValuesInTheShellsWords) {
  struct Case {
    const char* json;
    std::string text;
  };
  // Whole floats keep a .0, so 1e3 reads 1000.0, but 1e20 stays in exponent form without a plus
  // sign.
  const Case cases[] = {
      {R"("x")", "string \"x\""},
      {R"("a\"b\n")", "string \"a\\\"b\\n\""},
      {"-1", "integer `-1`"},
      {"7", "integer `7`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1e20", "floating point `1e20`"},
      {"0.0001", "floating point `0.0001`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"{}", "map"},
      {"[]", "sequence"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(describe_unexpected(*v), c.text) << c.json;
  }
  EXPECT_EQ(invalid_type(Json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
  // -1 is an integer out of range, hence invalid value; 1.5 is the wrong kind, hence invalid type.
  EXPECT_EQ(u64_detail(Json(-1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64_detail(Json(1.5)), "invalid type: floating point `1.5`, expected u64");
}

TEST(Fields, ReadExactKindsWithTheShellsDetails) {
  auto obj = *parse_strict(R"({"s":"v","n":3,"f":3.0,"b":false})");
  EXPECT_EQ(*string_field(obj, "s"), "v");
  EXPECT_EQ(string_field(obj, "n").error(), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(string_field(obj, "gone").error(), "missing field `gone`");
  EXPECT_EQ(*u64_field(obj, "n"), 3u);
  EXPECT_EQ(u64_field(obj, "f").error(), "invalid type: floating point `3.0`, expected u64");
  EXPECT_EQ(*bool_field(obj, "b"), false);
  EXPECT_EQ(bool_field(obj, "s").error(), "invalid type: string \"v\", expected a boolean");
}

}  // namespace
}  // namespace qv::json

namespace qv::json {
namespace {

// What the plain reader and writer would change in a person's file, and
// what the number-keeping pair gives back.
TEST(KeepingNumbers, EveryNumberComesBackAsItWasWritten) {
  struct Case {
    const char* text;
    const char* plain;  // the plain writer's form, to show what would be lost
  } cases[] = {
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"1E-7", "1e-07"},
      {"2.50", "2.5"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"3.141592653589793238462643383279", "3.141592653589793"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("{\"n\": ") + c.text + "}";
    auto plain = parse_strict(doc);
    ASSERT_TRUE(plain) << c.text;
    // Shows the loss that the second reader prevents: 2.50 comes back as 2.5, and
    // 18446744073709551616 is rounded to a float.
    EXPECT_EQ(dump_compact((*plain)["n"]), c.plain) << c.text;
    auto kept = parse_strict_keeping_numbers(doc);
    ASSERT_TRUE(kept) << c.text;
    EXPECT_EQ(dump_pretty_keeping_numbers(*kept), std::string("{\n  \"n\": ") + c.text + "\n}") << c.text;
  }
  // Exact 64-bit integers are ordinary numbers, which values we build can
  // equal.
  auto ints = parse_strict_keeping_numbers(R"([0, 7, -7, 18446744073709551615, -9223372036854775808])");
  ASSERT_TRUE(ints);
  EXPECT_EQ(*ints, Json::parse("[0, 7, -7, 18446744073709551615, -9223372036854775808]"));
  // A kept number equals no number we make.
  EXPECT_NE(*parse_strict_keeping_numbers("1.0"), Json(1.0));
}

TEST(KeepingNumbers, TheLayoutIsThePrettyWritersAndTheRulesAreTheStrictReaders) {
  const std::string text =
      R"({"z": [], "a": {}, "m": [true, null, "é \u00e9 \ud83d\udc1d \"q\" \u0001", {"k": [1, [2]]}], "é": "x"})";
  auto plain = parse_strict(text);
  auto kept = parse_strict_keeping_numbers(text);
  ASSERT_TRUE(plain && kept);
  EXPECT_EQ(dump_pretty_keeping_numbers(*kept), dump_pretty(*plain));
  // Keeping the spelling does not relax the number range: 1e400 is refused here too.
  for (const char* bad : {R"({"a":1,"a":2})", "{\"a\": 1} // note", "{\"a\": 1,}", "\xEF\xBB\xBF{}", "1e400"})
    EXPECT_FALSE(parse_strict_keeping_numbers(bad)) << bad;
}

}  // namespace
}  // namespace qv::json
