#include "core/json.hpp"
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace ns {
namespace {

TEST(JsonWire, OneLineWithBlanksAfterSeparators) {
    Json built = Json::object();
    built["zeta"] = 1;
    built["alpha"] = Json::array({1, "two", nullptr, true, false});
    built["nested"] = Json::object();
    built["nested"]["empty_list"] = Json::array();
    built["nested"]["empty_object"] = Json::object();
    EXPECT_EQ(to_wire(built),
              R"({"zeta": 1, "alpha": [1, "two", null, true, false], "nested": {"empty_list": [], "empty_object": {}}})");
}

TEST(JsonWire, Scalars) {
    struct Case {
        Json value;
        const char* wire;
    } cases[] = {
        {Json(nullptr), "null"},  {Json(true), "true"},       {Json(0), "0"},
        {Json(-17), "-17"},       {Json(1.5), "1.5"},         {Json(2.0), "2.0"},
        {Json(1e300), "1e+300"},  {Json(18446744073709551615u), "18446744073709551615"},
        {Json(""), R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_wire(c.value), c.wire);
}

TEST(JsonWire, StringsKeepUtf8AndEscapeOnlyWhatJsonRequires) {
    struct Case {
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
    keyed["k\"\n中"] = "v";
    EXPECT_EQ(to_wire(keyed), "{\"k\\\"\\n中\": \"v\"}");
}

TEST(JsonWire, InvalidUtf8CannotBeWritten) {
    EXPECT_THROW(to_wire(Json("a\xFF")), Error);
    Json keyed = Json::object();
    keyed["\xC0\xAF"] = 1;
    EXPECT_THROW(to_wire(keyed), Error);
}

TEST(JsonRead, AcceptsAnyTopLevelValueAndRejectsWhatStrictJsonRejects) {
    EXPECT_EQ(parse_json("[1, 2]"), Json::parse("[1,2]"));
    EXPECT_EQ(parse_json(" \"s\" "), Json("s"));
    EXPECT_EQ(parse_json("null"), Json(nullptr));
    for (std::string_view bad : {"", " ", "{", "[1,]", "{'a': 1}", "NaN", "\xEF\xBB\xBF{}", "1 2", "// c\n1"}) {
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
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']', "")));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']', "")));
    EXPECT_FALSE(parse_json(nested(200000, '[', ']', "")));
    std::string objects;
    for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\": ";
    objects += "1" + std::string(kMaxJsonDepth + 1, '}');
    EXPECT_FALSE(parse_json(objects));
    const std::string brackets_in_text = "[\"" + std::string(5000, '[') + "\\\"{\"]";
    ASSERT_TRUE(parse_json(brackets_in_text));
    EXPECT_EQ(parse_json(brackets_in_text)->at(0).get<std::string>().size(), 5002u);
}

TEST(Utf8, WellFormedSequencesOnly) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},                  // é
        {"\xE4\xB8\xAD\xE6\x96\x87", true},      // 中文
        {"\xF0\x9F\x8E\xB5", true},              // U+1F3B5
        {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF
        {"\xC0\xAF", false},                 // overlong '/'
        {"\xE0\x80\xAF", false},             // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xE2\x82", false},                 // cut short
        {"\x80", false},                     // lone continuation
        {"a\xFF" "b", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(std::string(text));
}

TEST(JsonText, PythonStrForms) {
    EXPECT_EQ(python_str(Json(nullptr)), "None");
    EXPECT_EQ(python_str(Json(true)), "True");
    EXPECT_EQ(python_str(Json(false)), "False");
    EXPECT_EQ(python_str(Json("plain")), "plain");
    EXPECT_EQ(python_str(Json(12)), "12");
}

}  // namespace
}  // namespace ns
