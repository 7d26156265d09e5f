#include "pkg/base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::string_literals;

struct StringCase {
  std::string in;
  std::string want;  // the JSON text, quotes included
};

TEST(JsonMarshal, StringsAreEscapedAsGoDoes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},                           // DEL is not escaped
      {"/", R"("/")"},                                 // nor is the slash
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},                  // each invalid byte becomes \ufffd
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // so is an overlong form
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // and a truncated sequence
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalJSON(Json(c.in)), c.want) << c.want;
  }
}

TEST(JsonMarshal, NumbersAreWrittenAsGoDoes) {
  const struct {
    Json value;
    std::string want;
  } cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(100.0), "100"},
      {Json(-0.0), "-0"},
      {Json(123456789.0), "123456789"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.23e-10), "1.23e-10"},
      {Json(-2.5e-7), "-2.5e-7"},
      {Json(1e20), "100000000000000000000"},
      {Json(123456789012345678901.0), "123456789012345680000"},  // shortest digits, padded
      {Json(1234.5678), "1234.5678"},
      {Json(0.000123), "0.000123"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(5e-324), "5e-324"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalJSON(c.value), c.want);
  }
}

TEST(JsonMarshal, ObjectsKeepInsertionOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["mid"] = Json::object();
  v["a<b"] = Json::array();
  EXPECT_EQ(marshalJSON(v), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{},"a\u003cb":[]})");
}

TEST(JsonMarshal, IndentMatchesMarshalIndent) {
  Json v = Json::object();
  v["a"] = 1;
  v["b"] = Json::array({1, Json::object({{"c", "d"}})});
  v["e"] = Json::object();
  v["f"] = Json::array();
  EXPECT_EQ(marshalIndentJSON(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(marshalIndentJSON(Json::object({{"k", true}}), "\t"), "{\n\t\"k\": true\n}");
  EXPECT_EQ(marshalIndentJSON(Json::object()), "{}");
  EXPECT_EQ(marshalIndentJSON(Json("s")), "\"s\"");
}

TEST(JsonMarshal, BinaryIsBase64Text) {
  EXPECT_EQ(marshalJSON(Json::binary({0xfb, 0xff})), R"("+/8=")");
}

TEST(JsonMarshal, Options) {
  Json v = Json::object();
  v["zeta"] = "<b>&amp;</b>";
  v["Alpha"] = Json::object({{"y", 1}, {"x", 2}});
  v["\xc3\xa9"] = 3;  // a key above ASCII sorts after every ASCII key
  v["alpha"] = Json::array({"\xe2\x80\xa8", "\x01\\u003c"});
  struct Case {
    MarshalOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {{},
       R"({"zeta":"\u003cb\u003e\u0026amp;\u003c/b\u003e","Alpha":{"y":1,"x":2},"é":3,"alpha":["\u2028","\u0001\\u003c"]})"},
      {{.escapeHTML = false},
       R"({"zeta":"<b>&amp;</b>","Alpha":{"y":1,"x":2},"é":3,"alpha":["\u2028","\u0001\\u003c"]})"},
      {{.escapeHTML = false, .sortKeys = true},
       R"({"Alpha":{"x":2,"y":1},"alpha":["\u2028","\u0001\\u003c"],"zeta":"<b>&amp;</b>","é":3})"},
      {{.escapeHTML = true, .sortKeys = true},
       R"({"Alpha":{"x":2,"y":1},"alpha":["\u2028","\u0001\\u003c"],"zeta":"\u003cb\u003e\u0026amp;\u003c/b\u003e","é":3})"},
  };
  for (const auto& c : cases) {
    const std::string out = marshalJSON(v, c.opts);
    EXPECT_EQ(out, c.want);
    EXPECT_FALSE(out.ends_with('\n'));
    ASSERT_TRUE(parseJSON(out).has_value());
    // The same value either way.
    EXPECT_EQ(marshalJSON(*parseJSON(out), {.sortKeys = true}), marshalJSON(v, {.sortKeys = true}));
  }
  EXPECT_EQ(jsonNoEscape(v), marshalJSON(v, {.escapeHTML = false}));
  // HTML characters in keys follow the same option.
  EXPECT_EQ(jsonNoEscape(Json::object({{"a<b", "&"}})), R"({"a<b":"&"})");
}

TEST(JsonMarshal, RawValuesAreSplicedByteForByte) {
  // White space, key order, escapes and number forms inside a raw value stay as written,
  // whatever the options; an empty raw value is null.
  const std::string block = "{ \"z\": 1.0,\n \"a\": \"\\u003c<\" , \"n\":1e2 }";
  Json msg = Json::object();
  msg["role"] = "assistant";
  msg["content"] = Json::array({rawJSON(block), rawJSON(""), rawJSON("[1, 2]")});
  EXPECT_TRUE(isRawJSON(msg["content"][0]));
  EXPECT_FALSE(isRawJSON(Json::binary({1, 2})));
  EXPECT_FALSE(isRawJSON(Json("x")));
  EXPECT_EQ(rawJSONText(msg["content"][0]), block);
  EXPECT_EQ(rawJSONText(Json(1)), "");
  const std::string want = R"({"content":[)" + block + R"(,null,[1, 2]],"role":"assistant"})";
  EXPECT_EQ(marshalJSON(msg, {.escapeHTML = false, .sortKeys = true}), want);
  EXPECT_EQ(marshalJSON(msg, {.escapeHTML = true, .sortKeys = true}), want);
  EXPECT_EQ(marshalJSON(rawJSON("\"<\"")), "\"<\"");
  // Ordinary binary values are still base64 text.
  EXPECT_EQ(marshalJSON(Json::binary({0xfb, 0xff}), {.escapeHTML = false}), R"("+/8=")");
}

TEST(JsonParse, Values) {
  auto v = parseJSON(" {\"a\": [1, -2, 3.5, true, false, null, \"s\"], \"b\": {}} \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(marshalJSON(*v), R"({"a":[1,-2,3.5,true,false,null,"s"],"b":{}})");
  EXPECT_TRUE((*v)["a"][0].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_float());
}

TEST(JsonParse, ObjectOrderAndRepeatedNames) {
  auto v = parseJSON(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v.has_value()) << v.error();
  // A repeated name takes the last value and keeps its first place.
  EXPECT_EQ(marshalJSON(*v), R"({"z":3,"a":2})");
}

TEST(JsonParse, RepeatedNamesInLargeObjects) {
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < 100; ++i) {
    const std::string k = "\"k" + std::to_string(i) + "\":";
    text += k + std::to_string(i) + ",";
    want += k + (i == 5 || i == 70 ? "\"again\"" : std::to_string(i)) + (i == 99 ? "}" : ",");
  }
  text += R"("k70":"again","k5":"again"})";
  auto v = parseJSON(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->size(), 100u);
  EXPECT_EQ(marshalJSON(*v), want);
}

TEST(JsonParse, StringsBecomeValidUTF8) {
  const StringCase cases[] = {
      {R"("\u00e9\u0041\/\"\\\b\f\n\r\t")", "\xc3\xa9" "A/\"\\\b\f\n\r\t"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                // surrogate pair
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},                // upper-case hex
      {R"("\ud800")", "\xef\xbf\xbd"},                          // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},                        // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},                // high surrogate, no pair
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},                   // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Invalid UTF-8 in member names is replaced too.
  auto v = parseJSON("{\"k\xff\":1}");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->contains("k\xef\xbf\xbd"));
}

TEST(JsonParse, ShortEscapes) {
  const std::string letters = "\"\\/bfnrt";
  const std::string bytes = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(jsonShortEscape(letters[i]), bytes[i]) << letters[i];
  for (char e : std::string("uUaxN0 '\x80")) EXPECT_EQ(jsonShortEscape(e), std::nullopt) << e;
}

TEST(JsonParse, NumbersKeepIntegersExact) {
  auto v = parseJSON(
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,"
      " 1e2, 1E-2, -0.5e+1, 0, -0, 1e-400]");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_DOUBLE_EQ(a[1].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(a[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4].get<double>(), 100.0);
  EXPECT_EQ(a[5].get<double>(), 0.01);
  EXPECT_EQ(a[6].get<double>(), -5.0);
  EXPECT_EQ(a[7].get<std::int64_t>(), 0);
  EXPECT_TRUE(a[8].is_number_float());  // "-0" keeps its sign
  EXPECT_TRUE(std::signbit(a[8].get<double>()));
  EXPECT_EQ(marshalJSON(a[8]), "-0");
  EXPECT_EQ(a[9].get<double>(), 0.0);  // underflow rounds to zero
}

// Long strings are scanned many bytes at a time: a byte that ends the plain run (quote,
// escape, control character, UTF-8) is found at every position of such a block.
TEST(JsonParse, LongStringsStopAtEveryKindOfByte) {
  for (std::size_t at = 0; at < 70; ++at) {
    const std::string head(at, 'a'), tail(70 - at, 'b');
    auto text = [&](std::string_view mid) { return "\"" + head + std::string(mid) + tail + "\""; };
    const struct {
      std::string mid, want;
    } kept[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"}};
    for (const auto& k : kept) {
      auto v = parseJSON(text(k.mid));
      ASSERT_TRUE(v.has_value()) << at << ": " << v.error();
      EXPECT_EQ(v->get<std::string>(), head + k.want + tail) << at;
    }
    auto ctl = parseJSON(text("\x1f"));
    ASSERT_FALSE(ctl.has_value()) << at;
    EXPECT_EQ(ctl.error(), "json: syntax error at offset " + std::to_string(at + 2)) << at;
    auto cut = parseJSON("[\"" + head + "\"," + std::to_string(at) + "]");
    ASSERT_TRUE(cut.has_value()) << at;
    EXPECT_EQ((*cut)[0].get<std::string>(), head);
    EXPECT_EQ((*cut)[1].get<std::size_t>(), at);
  }
}

TEST(JsonParse, ErrorsAreValuesWithOffsets) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {R"({"a")", "json: unexpected end of input"},
      {R"("abc)", "json: unexpected end of input"},
      {R"("\u12)", "json: unexpected end of input"},
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1e+", "json: unexpected end of input"},
      {"tru", "json: unexpected end of input"},
      {"x", "json: syntax error at offset 1"},
      {"[1 2]", "json: syntax error at offset 4"},
      {"[1,]", "json: syntax error at offset 4"},
      {R"({"a":1,})", "json: syntax error at offset 8"},
      {R"({"a":})", "json: syntax error at offset 6"},
      {R"({"a" 1})", "json: syntax error at offset 6"},
      {"{,}", "json: syntax error at offset 2"},
      {"{1:2}", "json: syntax error at offset 2"},
      {"01", "json: syntax error at offset 2"},
      {"1 2", "json: syntax error at offset 3"},
      {"-a", "json: syntax error at offset 2"},
      {"1.e5", "json: syntax error at offset 3"},
      {"+1", "json: syntax error at offset 1"},
      {"nul1", "json: syntax error at offset 4"},
      {"\"a\nb\"", "json: syntax error at offset 3"},
      {R"("\x")", "json: syntax error at offset 3"},
      {R"("\u12g4")", "json: syntax error at offset 6"},
      {"[1]]", "json: syntax error at offset 4"},
      {"\xef\xbb\xbf{}", "json: syntax error at offset 1"},  // no byte-order mark
      {"NaN", "json: syntax error at offset 1"},
      {"1e400", "json: number 1e400 out of range"},
      {"[-1e999]", "json: number -1e999 out of range"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error(), c.want) << c.in;
  }
}

TEST(JsonParse, NestingIsLimited) {
  const std::size_t limit = 10000;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  auto v = parseJSON(ok);
  ASSERT_TRUE(v.has_value()) << v.error();
  // Writing a deeply nested value does not recurse either.
  EXPECT_EQ(marshalJSON(*v), ok);

  std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto bad = parseJSON(deep);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "json: exceeded max depth");
  std::string objects;
  for (std::size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseJSON(objects).has_value());
}

TEST(JsonParse, RoundTrips) {
  const std::string texts[] = {
      R"({"b":1,"a":[1.5,-0.25,1e-7,1e+21,"\u003c\u0026\u003e",{"":null}],"c":"\u2028�"})",
      R"([18446744073709551615,-9223372036854775808,0.1,123456789012345680000])",
      R"("\u0000\u001f\b\f\n\r\t\"\\")",
  };
  for (const auto& t : texts) {
    auto v = parseJSON(t);
    ASSERT_TRUE(v.has_value()) << t << ": " << v.error();
    EXPECT_EQ(marshalJSON(*v), t);
    auto again = parseJSON(marshalIndentJSON(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
  }
}

TEST(JsonMember, ExactKeyFirstThenCaseInsensitive) {
  auto v = parseJSON(R"({"Name":"upper","name":"lower","ID":7,"kelvin":1,"ſtate":2,"ÉTÉ":3})");
  ASSERT_TRUE(v.has_value());
  const Json& o = *v;
  ASSERT_NE(member(o, "name"), nullptr);
  EXPECT_EQ(*member(o, "name"), "lower");
  EXPECT_EQ(*member(o, "Name"), "upper");
  EXPECT_EQ(*member(o, "NAME"), "upper");  // the first of the case-insensitive matches
  EXPECT_EQ(*member(o, "id"), 7);
  EXPECT_EQ(*member(o, "\xe2\x84\xaa" "elvin"), 1);  // KELVIN SIGN folds to k
  EXPECT_EQ(*member(o, "STATE"), 2);                  // LONG S folds to s
  EXPECT_EQ(*member(o, "été"), 3);
  EXPECT_EQ(member(o, "nam"), nullptr);
  EXPECT_EQ(member(o, "names"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(member(Json("name"), "name"), nullptr);
}

TEST(JsonObjectReader, ReadsTypedMembers) {
  auto v = parseJSON(R"({"S":"text","b":true,"i":-5,"z":-0,"u":18446744073709551615,"n":42,
      "u32":4294967295,"d":2.5,"di":3,"list":["a",null,"b"],"raw":{"x":1},"nil":null})");
  ASSERT_TRUE(v.has_value()) << v.error();
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  int n = 0, z = 1;
  std::uint32_t u32 = 0;
  double d = 0, di = 0;
  std::vector<std::string> list;
  std::optional<Json> raw, nil, missing;
  std::string untouched = "keep";
  ObjectReader r(*v);
  r.get("s", s).get("b", b).get("i", i).get("z", z).get("u", u).get("n", n).get("u32", u32).get("d", d)
      .get("di", di).get("list", list).get("raw", raw).get("nil", nil).get("missing", missing)
      .get("nil", untouched).get("absent", untouched);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n, 42);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(di, 3.0);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(marshalJSON(*raw), R"({"x":1})");
  EXPECT_FALSE(nil.has_value());
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(untouched, "keep");
  ASSERT_NE(r.raw("RAW"), nullptr);
}

TEST(JsonObjectReader, TypeErrorsKeepTargetsAndTheFirstError) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"k":1})", "json: cannot unmarshal number into field k of type string"},
      {R"({"k":"1"})", "json: cannot unmarshal string into field k of type int64"},
      {R"({"k":1.5})", "json: cannot unmarshal number 1.5 into field k of type int64"},
      {R"({"k":1e2})", "json: cannot unmarshal number 100 into field k of type int64"},
      {R"({"k":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field k of type int64"},
      {R"({"k":[]})", "json: cannot unmarshal array into field k of type int64"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    ASSERT_TRUE(v.has_value());
    std::int64_t i = 7;
    std::string s = "keep";
    ObjectReader r(*v);
    if (c.want.ends_with("string")) r.get("k", s);
    else r.get("k", i);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(s, "keep");
  }

  auto v = parseJSON(R"({"neg":-1,"big":300000000000,"flag":"yes","list":["a",2],"ok":"fine"})");
  ASSERT_TRUE(v.has_value());
  std::uint64_t u = 1;
  int n = 2;
  bool flag = false;
  std::vector<std::string> list{"old"};
  std::string ok;
  ObjectReader r(*v);
  r.get("neg", u).get("big", n).get("flag", flag).get("list", list).get("ok", ok);
  EXPECT_EQ(r.error(), "json: cannot unmarshal number -1 into field neg of type uint64");
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(flag);
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_EQ(ok, "fine");  // reads after an error still go on
}

TEST(JsonObjectReader, NonObjectIsAnError) {
  const struct {
    Json value;
    std::string want;
  } cases[] = {
      {Json::array(), "json: cannot unmarshal array into object"},
      {Json("x"), "json: cannot unmarshal string into object"},
      {Json(nullptr), "json: cannot unmarshal null into object"},
      {Json(3), "json: cannot unmarshal number into object"},
  };
  for (const auto& c : cases) {
    std::string s = "keep";
    ObjectReader r(c.value);
    r.get("x", s);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(r.raw("x"), nullptr);
  }
}

TEST(JSONMembers, StringAndRawGetters) {
  auto obj = parseJSON(R"({"Name":"a","n":1,"x":1.0,"s":"t\u0062"})");
  ASSERT_TRUE(obj);
  ASSERT_NE(stringMember(*obj, "name"), nullptr);  // found without regard to case
  EXPECT_EQ(*stringMember(*obj, "name"), "a");
  EXPECT_EQ(stringMember(*obj, "n"), nullptr);
  EXPECT_EQ(stringMember(*obj, "absent"), nullptr);
  EXPECT_EQ(stringMember(Json::array(), "n"), nullptr);

  auto raw = rawMembers(R"({"v":1,"x":1.0,"s":"t\u0062","v":2})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(rawMember(*raw, "v"), "2");  // the last one wins
  EXPECT_EQ(rawMember(*raw, "absent"), "");
  EXPECT_EQ(jsonInt(rawMember(*raw, "v")), 2);
  EXPECT_EQ(jsonInt(rawMember(*raw, "x")), std::nullopt);  // not an integer literal
  EXPECT_EQ(jsonString(rawMember(*raw, "s")), "tb");
  EXPECT_EQ(jsonString(rawMember(*raw, "v")), std::nullopt);
  EXPECT_FALSE(rawMembers("[1]"));
  EXPECT_FALSE(rawMembers("{"));
  const struct {
    std::string raw;
    std::optional<std::int64_t> want;
  } ints[] = {{" 42 ", 42}, {"-7", -7}, {"+1", std::nullopt}, {"1e3", std::nullopt},
              {"\"1\"", std::nullopt}, {"9223372036854775808", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(jsonInt(c.raw), c.want) << c.raw;
}

TEST(JsonExactKeys, AcceptsOnlyOneFlatObjectOfTheTable) {
  static constexpr JsonKey kTable[] = {
      {"id", JsonKind::String}, {"on", JsonKind::Bool}, {"n", JsonKind::Number}};
  struct Case {
    std::string text;
    bool all;  // all keys required
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"a","on":true,"n":1})", true, true},
      {" {\"n\":-1.5e3,\"on\":false,\"id\":\"\"}\n", true, true},  // any order, white space
      {R"({"id":"a","on":true})", true, false},                     // a key missing
      {R"({"id":"a","on":true})", false, true},                     // ... allowed when optional
      {R"({})", false, true},
      {R"({"id":"a","on":true,"n":1,"x":1})", false, false},        // unknown key
      {R"({"ID":"a"})", false, false},                              // names match exactly
      {R"({"id":"a","id":"b"})", false, false},                     // repeated key
      {R"({"id":null})", false, false},
      {R"({"id":{}})", false, false},
      {R"({"id":["a"]})", false, false},
      {R"({"on":"true"})", false, false},                           // wrong kind
      {R"({"n":"1"})", false, false},
      {R"({"n":true})", false, false},
      {R"({"n":1e999})", false, false},                             // out of range
      {R"({"id":"a"} x)", false, false},                            // trailing data
      {R"({"id":"a"}{})", false, false},
      {R"({"id":"a")", false, false},                               // cut short
      {"{\"id\":\"\xff\"}", false, false},                         // invalid UTF-8
      {R"(["id"])", false, false},
      {R"("id")", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(exactKeys(c.text, kTable, c.all), c.ok) << c.text;
}

}  // namespace
}  // namespace mossgate::base
