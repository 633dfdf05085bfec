/*
 * Pins down the exact text that to_wire writes and the inputs that parse_json takes or refuses,
 * and checks is_valid_utf8 and display_text alongside them. Written text is compared byte for
 * byte, so a change in spacing, member order, number format or escaping shows up here. Several
 * reader tests write the parsed value back with to_wire, so a fault in either direction can fail
 * them. A refusal by parse_json is an empty result, while to_wire reports text it cannot write by
 * throwing Error.
 */
#include "core/json.hpp"
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace ns {
namespace {

TEST(JsonWire, OneLineWithBlanksAfterSeparators) {
    Json built = Json::object();
    // "zeta" goes in before "alpha" and must come out first, so a writer or an object type that
    // sorts names fails here.
    built["zeta"] = 1;
    built["alpha"] = Json::array({1, "two", nullptr, true, false});
    built["nested"] = Json::object();
    built["nested"]["empty_list"] = Json::array();
    built["nested"]["empty_object"] = Json::object();
    EXPECT_EQ(
        to_wire(built),
        R"({"zeta": 1, "alpha": [1, "two", null, true, false], "nested": {"empty_list": [], "empty_object": {}}})");
}

// 2.0 keeps its ".0", so a reader still sees a floating-point number and not the integer 2. The
// two long integers are the largest unsigned and the smallest signed 64-bit values; neither may
// pass through a double, which would round the first one.
TEST(JsonWire, Scalars) {
    struct Case {
        Json value;
        const char* wire;
    } cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "true"},
        {Json(0), "0"},
        {Json(-17), "-17"},
        {Json(1.5), "1.5"},
        {Json(2.0), "2.0"},
        {Json(1e300), "1e+300"},
        {Json(18446744073709551615u), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(""), R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_wire(c.value), c.wire);
}

TEST(JsonWire, StringsKeepUtf8AndEscapeOnlyWhatJsonRequires) {
    struct Case {
        // A std::string and not a char pointer, because one case starts with a NUL byte: it is
        // built with an explicit length of 3, where a plain literal would end before its first
        // character.
        std::string text;
        std::string wire;
    } cases[] = {
        {"中文 é 😀", "\"中文 é 😀\""},
        {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays raw
    };
    for (const auto& c : cases) EXPECT_EQ(to_wire(Json(c.text)), c.wire);
    Json keyed = Json::object();
    // Member names go through the same escaping as values: the quote and the newline are escaped,
    // the Chinese character stays as raw UTF-8.
    keyed["k\"\n中"] = "v";
    EXPECT_EQ(to_wire(keyed), "{\"k\\\"\\n中\": \"v\"}");
}

TEST(JsonWire, InvalidUtf8CannotBeWritten) {
    EXPECT_THROW(to_wire(Json("a\xFF")), Error);
    Json keyed = Json::object();
    // An overlong form of "/", which is not valid UTF-8. The name has to be checked as well as the
    // value, since the value here is a harmless 1.
    keyed["\xC0\xAF"] = 1;
    EXPECT_THROW(to_wire(keyed), Error);
}

TEST(JsonRead, AcceptsAnyTopLevelValueAndRejectsWhatStrictJsonRejects) {
    EXPECT_EQ(parse_json("[1, 2]"), Json::parse("[1,2]"));
    EXPECT_EQ(parse_json(" \"s\" "), Json("s"));
    EXPECT_EQ(parse_json("null"), Json(nullptr));
    // Among these are forms that lenient readers accept: a trailing comma, single quotes, NaN, a
    // byte order mark, a second value after the first and a comment.
    for (std::string_view bad :
         {"", " ", "{", "[1,]", "{'a': 1}", "NaN", "\xEF\xBB\xBF{}", "1 2", "// c\n1"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
    // Members keep their order of arrival.
    EXPECT_EQ(to_wire(*parse_json(R"({"b":1,"a":2})")), R"({"b": 1, "a": 2})");
}

// Deep nesting would overflow the stack in every recursive copy or write: it is refused, and
// brackets inside strings do not count.
TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
    auto nested = [](std::size_t depth, char open, char close, std::string_view inner) {
        return std::string(depth, open) + std::string(inner) + std::string(depth, close);
    };
    // The limit is inclusive: kMaxJsonDepth nested arrays still parse and one more is refused. For
    // example, nested(3, '[', ']', "") gives "[[[]]]", which has depth 3.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']', "")));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']', "")));
    EXPECT_FALSE(parse_json(nested(200000, '[', ']', "")));
    std::string objects;
    // The <= opens kMaxJsonDepth + 1 objects, and as many braces close them below. The text is
    // well formed, so depth is the only reason to refuse it.
    for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\": ";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(parse_json(objects));
    // The string holds 5000 brackets, an escaped quote and a brace. A depth scan that took the
    // escaped quote for the end of the string would count the brace after it. Once parsed, the
    // escape is one character, hence 5000 + 2 = 5002.
    const std::string brackets_in_text = "[\"" + std::string(5000, '[') + "\\\"{\"]";
    ASSERT_TRUE(parse_json(brackets_in_text));
    EXPECT_EQ(parse_json(brackets_in_text)->at(0).get<std::string>().size(), 5002u);
}

// The cost bound counts what the parsed value holds, not the length of its text: many small values
// cost more than their text, one long string about its length.
TEST(JsonRead, ParsedCostBound) {
    std::string zeros = "[0";
    for (int i = 1; i < 100000; ++i) zeros += ",0";
    zeros += "]";  // 200 kB of text, 1.6 MB once parsed
    const std::string long_string = "[\"" + std::string(1000000, 'x') + "\"]";
    std::string members = "{";
    // Gives 98,891 characters of text, yet the case with a bound of 200000 must be refused: names
    // and values cost more once parsed than they do as text.
    for (int i = 0; i < 10000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    members += "}";
    struct Case {
        const std::string* text;
        std::size_t max_cost;
        bool parsed, too_costly;
    };
    const Case cases[] = {
        {&zeros, 2000000, true, false},       {&zeros, 1000000, false, true},
        {&long_string, 1100000, true, false}, {&long_string, 900000, false, true},
        {&members, 1000000, true, false},     {&members, 200000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text->substr(0, 8) + " within " + std::to_string(c.max_cost));
        // Starts as the opposite of the expected result, so the check below passes only if
        // parse_json sets the flag itself, on success as well as on refusal.
        bool too_costly = !c.too_costly;
        const auto v = parse_json(*c.text, c.max_cost, &too_costly);
        EXPECT_EQ(v.has_value(), c.parsed);
        EXPECT_EQ(too_costly, c.too_costly);
        if (v) {
            // A bound that is not reached must leave the result the same as parsing without one.
            EXPECT_EQ(*v, *parse_json(*c.text));
        }
    }
    // Invalid text is not "too costly".
    bool too_costly = true;
    EXPECT_FALSE(parse_json("[1,", 1000, &too_costly));
    EXPECT_FALSE(too_costly);
}

TEST(JsonParse, MembersKeepFirstPositionAndTakeTheLastValue) {
    // In the second case "a" keeps its place ahead of "b" but takes the later value 3. The third
    // shows that a repeat may change the value's type and that the rule also holds inside nested
    // objects.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"b": 1, "a": 2})", R"({"b": 1, "a": 2})"},
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {R"({"a": {"x": 1}, "a": [1, {"y": 2, "y": 3}]})", R"({"a": [1, {"y": 3}]})"},
        {R"([{}, [], {"k": null}])", R"([{}, [], {"k": null}])"},
        {R"("\u00e9")", "\"\xC3\xA9\""},
        {"18446744073709551615", "18446744073709551615"},
        {"-1.5e3", "-1500.0"},
    };
    for (const auto& [text, wire] : cases) {
        auto v = parse_json(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(to_wire(*v), wire) << text;
    }
    for (const char* bad : {"", "{", R"({"a" 1})", "[1,]", "01", "{\"a\": 1} x", "nul"})
        EXPECT_FALSE(parse_json(bad)) << bad;
}

// Objects with many members: every name is found once, order kept, repeats of early and late
// names resolved to their first position, a name given three times takes its last value.
TEST(JsonParse, ManyMembers) {
    constexpr int n = 200000;
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += R"("k3": "early", "k5": "first", "k199999": "late", "k5": "second"})";
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    // The text holds n + 4 members, but the four added at the end repeat earlier names, so the
    // size stays n.
    ASSERT_EQ(v->size(), std::size_t(n));
    int i = 0;
    // Iteration order is checked against the counter, so a repeat that moved its member to the end
    // would fail at the position it left. The ASSERT forms stop at the first mismatch instead of
    // reporting up to 200000 of them.
    for (const auto& [k, item] : v->items()) {
        ASSERT_EQ(k, "k" + std::to_string(i));
        if (i == 3) {
            EXPECT_EQ(item, "early");
        } else if (i == 5) {
            EXPECT_EQ(item, "second");
        } else if (i == n - 1) {
            EXPECT_EQ(item, "late");
        } else {
            ASSERT_EQ(item, i);
        }
        ++i;
    }
    // Objects of up to 16 members are searched; larger ones go through the sorted name hashes.
    std::string small = "{";
    // Twenty distinct names are just past the 16-member bound, so this takes the hashed path with
    // a small object. The two repeats bring the text to 22 members and must leave 20.
    for (int j = 0; j < 20; ++j) small += "\"m" + std::to_string(j) + "\": " + std::to_string(j) + ", ";
    small += R"("m15": "x", "m2": "y"})";
    auto w = parse_json(small);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 20u);
    EXPECT_EQ((*w)["m15"], "x");
    EXPECT_EQ((*w)["m2"], "y");
    EXPECT_EQ(w->begin().key(), "m0");
}

TEST(Utf8, WellFormedSequencesOnly) {
    // Some literals are split in two because a hex escape takes in all hex digits after it: "\xFF"
    // followed directly by "b" would be read as one longer escape. With words of eight bytes,
    // "1234567" puts the lead byte of the next character last in the first word and its
    // continuation bytes in the second.
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},                  // é
        {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
        {"\xF0\x9F\x8E\xB5", true},          // U+1F3B5
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xC0\xAF", false},                 // overlong '/'
        {"\xE0\x80\xAF", false},             // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xE2\x82", false},                 // cut short
        {"\x80", false},                     // lone continuation
        {"a\xFF"
         "b",
         false},
        // Longer texts, read a word of ASCII at a time: sequences at and across word edges.
        {"eight ch\xC3\xA9"
         "eight ch",
         true},
        {"1234567\xE4\xB8\xAD"
         "12345678",
         true},
        {"sixteen chars ok", true},
        {"12345678\x80", false},
        {"plain text\xFF", false},
        {"1234567\xE2\x82"
         "abcdefgh",
         false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(std::string(text));
}

// Unlike to_wire, this form spells null and booleans the way Python does and gives strings without
// quotes.
TEST(JsonText, DisplayForms) {
    EXPECT_EQ(display_text(Json(nullptr)), "None");
    EXPECT_EQ(display_text(Json(true)), "True");
    EXPECT_EQ(display_text(Json(false)), "False");
    EXPECT_EQ(display_text(Json("plain")), "plain");
    EXPECT_EQ(display_text(Json(12)), "12");
}

}  // namespace
}  // namespace ns
