/*
 * Pins the exact output and error wording of json_policy: canonical and pretty writing, parsing,
 * comparison, typed reads, record access and byte arrays decoded during the parse. The tests are
 * tables of input and full expected text, so a changed message or number format fails by showing
 * both strings. Text reaches the value tests through parsed(), which reports a failed parse, and
 * the error tests through parse_error() or parse_args(). Several tests lean on two functions at
 * once, for example reading canonical text back and comparing with same(), so a failure there may
 * come from either one.
 */
#include "common/json_policy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// A failed parse is reported but doesn't end the test: EXPECT_TRUE carries on and the caller gets
// a null value. The streamed value.error() is evaluated only when the check fails, so it isn't
// read from a successful result.
Json parsed(std::string_view text) {
  Result<Json> value = json_policy::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value.value_or(Json());
}

// Success is folded into the word "parsed", so one string comparison covers acceptance and refusal
// alike.
std::string parse_error(std::string_view text) {
  Result<Json> value = json_policy::parse(text);
  return value ? "parsed" : value.error();
}

// Keys go in as é, z, Z and must come out as Z (0x5A), z (0x7A), é (0xC3). The same object is
// placed as a direct member and inside an array, so sorting that stops at the top level or skips
// arrays would fail.
TEST(JsonCanonical, SortsKeysByByteAtEveryDepth) {
  Json inner = Json::object();
  inner["\xC3\xA9"] = 1;  // lead byte 0xC3 sorts after every ASCII byte
  inner["z"] = 2;
  inner["Z"] = 3;
  Json value = Json::object();
  value["b"] = Json::array({inner, Json::object(), Json::array()});
  value["a"] = inner;
  EXPECT_EQ(json_policy::canonical(value),
            "{\"a\":{\"Z\":3,\"z\":2,\"\xC3\xA9\":1},\"b\":[{\"Z\":3,\"z\":2,\"\xC3\xA9\":1},{},[]]}");
  EXPECT_EQ(value.dump().substr(0, 5), "{\"b\":");  // the value itself keeps insertion order
  // The size function must agree with the writer byte for byte, which the scalar and escape tests
  // check again on harder values.
  EXPECT_EQ(json_policy::canonical_size(value), json_policy::canonical(value).size());

  // Appending must keep what the string already holds; the leading x would be lost if the writer
  // cleared its target.
  std::string line = "x";
  json_policy::append_canonical(line, Json::array({1, "a"}));
  EXPECT_EQ(line, "x[1,\"a\"]");
}

// A float keeps a mark that sets it apart from an integer: 3.0 is written with its ".0", and 1e15
// as sixteen digits plus ".0". From 1e16 upward and from 1e-6 downward the rows use an exponent
// without a plus sign. NaN and infinity have no JSON form and become null. Malformed UTF-8 becomes
// U+FFFD, and the cut-off pair E2 82 gives one replacement, not two. Split literals such as
// "a\xFF" "b" keep the b from being taken as another hex digit.
TEST(JsonCanonical, WritesScalars) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {3, "3"},
      {3.0, "3.0"},
      {-3, "-3"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"q\"b\\s\n\t\x01\x1f\x7f/\xE2\x82\xAC", "\"q\\\"b\\\\s\\n\\t\\u0001\\u001f\x7f/\xE2\x82\xAC\""},
      {"a\xFF"
       "b\xE2\x82",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {Json::object({{"k\xC0", true}}), "{\"k\xEF\xBF\xBD\":true}"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_policy::canonical(c.value), c.text);
    EXPECT_EQ(json_policy::canonical_size(c.value), c.text.size()) << c.text;
  }
}

TEST(JsonCanonical, EscapesEveryByteWhereverItStands) {
  // Strings are scanned eight bytes at a time; a byte to escape or a
  // multi-byte character must be seen at any offset.
  for (int byte = 1; byte < 0x80; ++byte) {
    // Twenty positions cover two whole groups of eight and a tail of four, so the byte is tried in
    // every slot of a group and in the remainder.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s(20, 'a');
      s[at] = static_cast<char>(byte);
      // nlohmann's own dump is the reference for escaping. ASSERT stops at the first mismatch, as
      // one wrong rule could otherwise report a failure at each position.
      ASSERT_EQ(json_policy::canonical(s), nlohmann::json(s).dump()) << "byte " << byte << " at " << at;
      // The literal's size includes the two quotes, as the dump's does.
      ASSERT_EQ(json_policy::string_literal_size(s), nlohmann::json(s).dump().size()) << "byte " << byte;
    }
  }
  for (std::size_t at = 0; at < 12; ++at) {
    // A three-byte and a four-byte character slide across the group boundaries, with quotes after
    // them, so scanning must resume escaping right after multi-byte text.
    const std::string s = std::string(at, 'a') + "\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(12 - at, '"');
    EXPECT_EQ(json_policy::canonical(s), nlohmann::json(s).dump());
    // Cutting at at + 2 leaves two of the first character's three bytes, which must become one
    // U+FFFD. The expected text is built by hand because nlohmann's dump throws on invalid UTF-8
    // by default.
    EXPECT_EQ(json_policy::canonical(s.substr(0, at + 2)), "\"" + std::string(at, 'a') + "\xEF\xBF\xBD\"");
  }
}

// The object lists b before a, so the canonical text has another key order than the input; the
// comparison passes because same() ignores that order. The 3.0 row would fail if the writer
// dropped ".0", since 3 reads back as an integer.
TEST(JsonCanonical, ReadsBackToTheSameValue) {
  const char* texts[] = {"[0.1,1e300,-7,18446744073709551615,{\"b\":[{}],\"a\":\"\\u00e9\"}]", "1e-7", "3.0"};
  for (const char* text : texts) {
    const Json value = parsed(text);
    EXPECT_TRUE(json_policy::same(parsed(json_policy::canonical(value)), value)) << text;
  }
}

// nlohmann's is_number_integer is true for signed and unsigned values, so the check on "3" is the
// stricter one. An exponent alone makes a float: 3e0 is one although its value is whole.
TEST(JsonParse, KeepsIntegersAndFloatsApartAndDocumentOrder) {
  EXPECT_TRUE(parsed("3").is_number_unsigned());
  EXPECT_TRUE(parsed("-3").is_number_integer());
  EXPECT_TRUE(parsed("3.0").is_number_float());
  EXPECT_TRUE(parsed("3e0").is_number_float());
  EXPECT_EQ(parsed(" {\"b\":1,\"a\":[true,null]}\n").dump(), "{\"b\":1,\"a\":[true,null]}");
}

TEST(JsonParse, RefusesMalformedText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1] 23", "trailing characters at line 1 column 5"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nax", "expected ident at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 true]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  // The row with an embedded zero byte is built with an explicit length of 3; a plain literal
  // would stop at the zero and test a valid "{}".
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, RefusesRepeatedKeysInOneObject) {
  // The b inside the array belongs to another object and doesn't clash; the repeat is the second b
  // beside c. The message names the key and gives no position.
  EXPECT_EQ(parse_error("{\"a\":{\"b\":1,\"c\":[{\"b\":1}],\"b\":2}}"), "duplicate field `b`");
  EXPECT_EQ(parse_error("{\"k\":{\"x\":1},\"j\":{\"x\":2}}"), "parsed");

  // Large objects check keys through a set; the repeat is still found.
  std::string many = "{";
  // The text is left open after a trailing comma, so each check below adds one last member and the
  // brace: a repeat of the newest key, a repeat of an early one, and a new key that must pass.
  for (int i = 0; i < 100; ++i)
    many += fmt::format("\"k{}\":{},", i, i);
  EXPECT_EQ(parse_error(many + "\"k99\":0}"), "duplicate field `k99`");
  EXPECT_EQ(parse_error(many + "\"k3\":0}"), "duplicate field `k3`");
  EXPECT_EQ(parse_error(many + "\"new\":0}"), "parsed");
}

// 127 levels are accepted and the 128th opening bracket is refused where it stands, so the
// 100000-deep text fails at column 128 without deeper descent. In the last case the object uses
// one level and its prefix five columns, so the refused bracket is the 127th array, at column 5 +
// 127 = 132. The bracket inside the key must not count, or the column would be 131.
TEST(JsonParse, RefusesNestingBeyondTheLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_error(nested(127)), "parsed");
  EXPECT_EQ(parse_error(nested(100000)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error("{\"[\":" + nested(200) + "}"), "recursion limit exceeded at line 1 column 132");
}

// Signed and unsigned integers compare by value, so 1 equals 1u. The pair -1 and the largest u64
// guards against a plain cast, which would make them equal. Key order in objects is ignored,
// element order in arrays is not.
TEST(JsonSame, TellsIntegersFromFloats) {
  const struct {
    Json a;
    Json b;
    bool same;
  } cases[] = {
      {1, 1.0, false},
      {1, 1u, true},
      {-1, std::numeric_limits<std::uint64_t>::max(), false},
      {1.5, 1.5, true},
      {"1", 1, false},
      {nullptr, nullptr, true},
      {parsed("{\"a\":1,\"b\":[1,{\"c\":2}]}"), parsed("{\"b\":[1,{\"c\":2}],\"a\":1}"), true},
      {parsed("{\"a\":1,\"b\":[1,{\"c\":2}]}"), parsed("{\"a\":1,\"b\":[1,{\"c\":2.0}]}"), false},
      {parsed("{\"a\":1}"), parsed("{\"b\":1}"), false},
      {parsed("{\"a\":1}"), parsed("{\"a\":1,\"b\":2}"), false},
      {parsed("[1,2]"), parsed("[2,1]"), false},
  };
  for (const auto& c : cases) {
    // Both directions are checked because a comparison that only looks up the left side's keys
    // would accept {"a":1} against {"a":1,"b":2}.
    EXPECT_EQ(json_policy::same(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_policy::same(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

// Each instantiation has the same signature whatever T is, so the table can hold the target type
// as a plain function pointer.
template <class T>
std::string read_outcome(const Json& value) {
  Result<T> out = json_policy::read<T>(value);
  return out ? "ok" : out.error();
}

// A wrong kind is an "invalid type" and the right kind out of range an "invalid value": 1.5 for
// i64 is the first, 300 for u8 the second. A float is refused for an integer even when whole, as
// 3.0 is, but the integer 3 may be read as a double. Inside vectors the message describes the
// failing element, so [1,256] names 256.
TEST(JsonRead, NamesWhatWasFoundAndWhatWasExpected) {
  const struct {
    const char* text;
    std::string (*read)(const Json&);
    std::string outcome;
  } cases[] = {
      {"null", read_outcome<bool>, "invalid type: null, expected a boolean"},
      {"true", read_outcome<std::string>, "invalid type: boolean `true`, expected a string"},
      {"3.0", read_outcome<std::uint64_t>, "invalid type: floating point `3.0`, expected u64"},
      {"1.5", read_outcome<std::int64_t>, "invalid type: floating point `1.5`, expected i64"},
      {"300", read_outcome<std::uint8_t>, "invalid value: integer `300`, expected u8"},
      {"70000", read_outcome<std::uint16_t>, "invalid value: integer `70000`, expected u16"},
      {"-1", read_outcome<std::uint32_t>, "invalid value: integer `-1`, expected u32"},
      {"2147483648", read_outcome<std::int32_t>, "invalid value: integer `2147483648`, expected i32"},
      {"18446744073709551615", read_outcome<std::int64_t>,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"\"a\\\"b\\n\"", read_outcome<std::int32_t>, "invalid type: string \"a\\\"b\\n\", expected i32"},
      {"[]", read_outcome<double>, "invalid type: sequence, expected f64"},
      {"{}", read_outcome<std::vector<std::uint8_t>>, "invalid type: map, expected a sequence"},
      {"[1,256]", read_outcome<std::vector<std::uint8_t>>, "invalid value: integer `256`, expected u8"},
      {"[[true],[1]]", read_outcome<std::vector<std::vector<bool>>>,
       "invalid type: integer `1`, expected a boolean"},
      {"-9223372036854775808", read_outcome<std::int64_t>, "ok"},
      {"18446744073709551615", read_outcome<std::uint64_t>, "ok"},
      {"3", read_outcome<double>, "ok"},
      {"[[true],[]]", read_outcome<std::vector<std::vector<bool>>>, "ok"},
      {"{\"any\":[1]}", read_outcome<Json>, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.read(parsed(c.text)), c.outcome) << c.text;
}

TEST(JsonRecord, ReadsRequiredAndOptionalMembers) {
  const Json value = parsed("{\"path\":\"a.png\",\"width\":640,\"scale\":null,\"tags\":[\"x\"]}");
  auto record = json_policy::Record::open(value);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->required<std::string>("path"), "a.png");
  EXPECT_EQ(record->required<std::uint32_t>("width"), 640u);
  EXPECT_EQ(record->required<std::vector<std::string>>("tags"), std::vector<std::string>{"x"});
  // Required and optional differ on absence only. A missing member and an explicit null fail a
  // required read with different messages and both give an empty optional, while a present value
  // of the wrong type is an error either way.
  EXPECT_EQ(record->required<double>("height").error(), "missing field `height`");
  EXPECT_EQ(record->required<double>("scale").error(), "invalid type: null, expected f64");
  EXPECT_EQ(record->optional<double>("scale").value(), std::nullopt);
  EXPECT_EQ(record->optional<double>("height").value(), std::nullopt);
  EXPECT_EQ(record->optional<double>("width").value(), 640.0);
  EXPECT_EQ(record->optional<bool>("path").error(), "invalid type: string \"a.png\", expected a boolean");

  EXPECT_EQ(json_policy::Record::open(parsed("[1]")).error(), "invalid type: sequence, expected a map");
  // The second argument replaces "a map" as the name of what was expected.
  EXPECT_EQ(json_policy::Record::open(parsed("\"x\""), "struct Frame").error(),
            "invalid type: string \"x\", expected struct Frame");
}

// The first unknown member in document order is reported, so x is named and y isn't. The wording
// follows the number of allowed names: none, one, two joined by "or", or a list. The order of the
// allowed names doesn't matter for acceptance.
TEST(JsonRecord, RefusesTheFirstUnknownField) {
  const Json value = parsed("{\"a\":1,\"x\":2,\"b\":3,\"y\":4}");
  const auto record = json_policy::Record::open(value).value();
  EXPECT_EQ(record.deny_unknown({}).error(), "unknown field `a`, there are no fields");
  EXPECT_EQ(record.deny_unknown({"a"}).error(), "unknown field `x`, expected `a`");
  EXPECT_EQ(record.deny_unknown({"a", "b"}).error(), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(record.deny_unknown({"a", "b", "c"}).error(), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_TRUE(record.deny_unknown({"y", "x", "b", "a"}));
}

// The paths start at the root, so a member called data deeper in the document is left as an
// ordinary array.
Result<Json> parse_args(std::string_view text) {
  static constexpr std::string_view kFields[] = {"/data", "/thumb"};
  return json_policy::parse_with_byte_arrays(text, kFields);
}

TEST(JsonBytes, DecodesALargeByteArrayInPlace) {
  std::vector<std::uint8_t> bytes(1 << 20);
  // The factor 7 steps through all 256 values in each block, and i / 256 shifts every block by
  // one, so neighbouring blocks differ: index 0 holds 0 and index 256 holds 1. A lost or repeated
  // block would therefore show.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::string text = "{\"name\":\"f\",\"data\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i)
    text += fmt::format("{}{}", i ? "," : "", bytes[i]);
  text += "],\"thumb\":null,\"inner\":{\"data\":[1]}}";

  auto args = parse_args(text);
  ASSERT_TRUE(args) << args.error();
  ASSERT_TRUE(args->at("data").is_binary());
  // The cast to the base vector compares the bytes alone, without the binary value's subtype.
  EXPECT_TRUE(static_cast<const std::vector<std::uint8_t>&>(args->at("data").get_binary()) == bytes);
  // With the large member gone, the dump shows that null stays null at a listed path and that the
  // nested data array was not decoded.
  args->erase("data");
  EXPECT_EQ(args->dump(), "{\"name\":\"f\",\"thumb\":null,\"inner\":{\"data\":[1]}}");

  // An empty array at a listed path must still become binary, so callers needn't handle two kinds
  // of "no bytes".
  args = parse_args("{\"name\":\"f\",\"thumb\":[]}");
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(args->at("thumb").is_binary());
  EXPECT_TRUE(args->at("thumb").get_binary().empty());
}

// Elements follow the same type and value wording as a u8 read. A null element is refused,
// although null in place of the whole array is accepted. Duplicates must be found whichever of the
// two members was decoded as bytes, and text ending inside or after the array reports the usual
// positions.
TEST(JsonBytes, RefusesWhatIsNotAByte) {
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"{\"data\":[1,256]}", "invalid value: integer `256`, expected u8"},
      {"{\"data\":[-1]}", "invalid value: integer `-1`, expected u8"},
      {"{\"data\":[1.5]}", "invalid type: floating point `1.5`, expected u8"},
      {"{\"data\":[\"a\"]}", "invalid type: string \"a\", expected u8"},
      {"{\"data\":[null]}", "invalid type: null, expected u8"},
      {"{\"data\":[[1]]}", "invalid type: sequence, expected u8"},
      {"{\"data\":[{}]}", "invalid type: map, expected u8"},
      {"{\"data\":[1],\"data\":[2]}", "duplicate field `data`"},
      {"{\"data\":null,\"data\":[2]}", "duplicate field `data`"},
      {"{\"data\":[2],\"data\":null}", "duplicate field `data`"},
      {"{\"data\":[", "EOF while parsing a list at line 1 column 9"},
      {"{\"data\":[1,", "EOF while parsing a value at line 1 column 11"},
      {"{\"data\":[1],", "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto args = parse_args(c.text);
    EXPECT_EQ(args ? "parsed" : args.error(), c.error) << c.text;
  }
}

// The star stands for an element of an array: it matches neither the key x of an object nor a
// literal "*" key, and it spans one level, so an array inside items isn't searched. A path must
// match from the root, which leaves inner.top alone.
TEST(JsonBytes, ByteArraysDecodedInPlaceOnlyWhereThePathsPoint) {
  static constexpr std::string_view kPaths[] = {"/items/*/bytes", "/top"};
  const struct {
    const char* text;
    const char* dump;  // binary values dump as {"bytes":[...],"subtype":null}
  } cases[] = {
      {R"({"items":[{"bytes":[1,2]},{"bytes":[]}]})",
       R"({"items":[{"bytes":{"bytes":[1,2],"subtype":null}},{"bytes":{"bytes":[],"subtype":null}}]})"},
      {R"({"top":[7],"items":{"x":{"bytes":[1]}}})",
       R"({"top":{"bytes":[7],"subtype":null},"items":{"x":{"bytes":[1]}}})"},
      {R"({"items":[[{"bytes":[1]}]],"inner":{"top":[1]}})",
       R"({"items":[[{"bytes":[1]}]],"inner":{"top":[1]}})"},
      {R"({"items":[{"bytes":null}],"*":{"bytes":[1]}})", R"({"items":[{"bytes":null}],"*":{"bytes":[1]}})"},
      {R"([[1]])", R"([[1]])"},
  };
  for (const auto& c : cases) {
    // This local hides the parsed() helper inside the loop.
    const auto parsed = json_policy::parse_with_byte_arrays(c.text, kPaths);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->dump(), c.dump) << c.text;
    // The canonical writer gives the bytes back in the form they were read in.
    EXPECT_EQ(json_policy::canonical(*parsed), json_policy::canonical(*json_policy::parse(c.text))) << c.text;
  }
  EXPECT_EQ(json_policy::parse_with_byte_arrays(R"({"items":[{"bytes":[1,"a"]}]})", kPaths).error(),
            "invalid type: string \"a\", expected u8");
}

// Empty containers stay on one line, and floats keep their ".0".
TEST(JsonPretty, SortsKeysAndIndentsByTwo) {
  const Json value = Json::parse(R"({"b":[1,2.0,{"z":null,"a":true}],"a":{},"é":"x","c":[]})");
  EXPECT_EQ(json_policy::pretty(value),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"a\": true,\n      \"z\": null\n   "
            " }\n  ],\n"
            "  \"c\": [],\n  \"é\": \"x\"\n}");
  // Sorting and then dumping gives the canonical text for this value. It isn't a general rule:
  // nlohmann writes 1e16 as 1e+16, the canonical writer without the plus.
  EXPECT_EQ(json_policy::sorted(value).dump(), json_policy::canonical(value));
  EXPECT_EQ(json_policy::pretty(Json(std::nan(""))), "null");
}

// These helpers answer "absent" instead of an error. A count accepts non-negative integers, so -1
// and 1.5 give nothing. The member called no holds the string "true", which is_true must refuse
// and text_equals accept, and the boolean yes is the reverse.
TEST(JsonLenientMembers, AWrongTypeCountsAsAbsent) {
  const Json record = Json::parse(R"({"name":"a","n":3,"neg":-1,"f":1.5,"yes":true,"no":"true"})");
  const auto& m = json_policy::member_or_null;
  EXPECT_EQ(json_policy::optional_text(m(record, "name")), "a");
  EXPECT_EQ(json_policy::optional_text(m(record, "n")), std::nullopt);
  EXPECT_EQ(json_policy::text(m(record, "missing")), nullptr);
  EXPECT_EQ(json_policy::count(m(record, "n")), 3u);
  for (const char* key : {"neg", "f", "name", "missing"})
    EXPECT_EQ(json_policy::count(m(record, key)), std::nullopt) << key;
  EXPECT_TRUE(json_policy::is_true(m(record, "yes")));
  EXPECT_FALSE(json_policy::is_true(m(record, "no")));
  EXPECT_TRUE(json_policy::text_equals(m(record, "no"), "true"));
  EXPECT_FALSE(json_policy::text_equals(m(record, "yes"), "true"));
  EXPECT_EQ(json_policy::text_or_null(std::nullopt), Json());
  EXPECT_EQ(json_policy::text_or_null("x"), Json("x"));
}

}  // namespace
