// parse_json against the library's own reader, Json::parse: the same texts accepted, the same
// values built (node kinds included), except the two refusals of its own: a leading byte order
// mark, and nesting deeper than kMaxJsonDepth.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "json_oracle.hpp"

namespace ns {
namespace {

using namespace json_oracle;

using namespace std::string_literals;

// Turns the report from disagreement into a non-fatal failure, so one bad text does not stop the
// rest of a table. The failure is located here and not at the caller, which is why the report has
// to carry the text itself.
void expect_agreement(std::string_view text) {
    if (auto why = disagreement(text)) ADD_FAILURE() << *why;
}

// The comparer itself must see what parse_json could get wrong.
TEST(JsonReaderComparer, TellsKindsAndTextsApart) {
    // Each pair differs in one respect that a looser comparison would miss: the two 5s only in
    // signedness, the zeros only in sign, the two parsed objects only in member order. That last
    // pair also relies on Json keeping members in the order they were read.
    const std::pair<Json, Json> different[] = {
        {Json(1), Json(1.0)},
        {Json(0.0), Json(-0.0)},
        {Json(std::uint64_t{5}), Json(std::int64_t{5})},
        {Json::array({1, 2}), Json::array({1, 2, 3})},
        {Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})")},
        {Json("a\xff"), Json("a\xfe")},
        {Json(nullptr), Json::object()},
        {Json::array(), Json::object()},
    };
    // Printing the "a\xff" pair works because shown replaces bytes that are not UTF-8 instead of
    // throwing.
    for (const auto& [a, b] : different) EXPECT_NE(where_they_differ(a, b, "$"), "") << shown(a);
    EXPECT_EQ(where_they_differ(Json::parse(R"({"a":[1,-2,3.5,"x",null,true]})"),
                                Json::parse(R"({"a":[1,-2,3.5,"x",null,true]})"), "$"),
              "");
    // The outer [ and the { reach depth 2, the brackets in the string are skipped, and the later
    // [] returns to 2 but not past it.
    EXPECT_EQ(nesting_of(R"([{"a":"[[[{"},[]])"), 2u);
    // The escaped quote must not close the string; if it did, the [ after it would count and give
    // 1.
    EXPECT_EQ(nesting_of(R"("\"[")"), 0u);
}

TEST(JsonReader, WholeTextsAndWhitespace) {
    // The s suffix keeps embedded NULs: without it "1 \0x" would be tested as "1 ". Literals such
    // as "\xC2\xA0" "1" are split because a hex escape takes in all the hex digits that follow, so
    // a joined 1 would become part of the byte.
    const std::string cases[] = {
        "",
        " ",
        "\t",
        "\n",
        "\r",
        " \t\n\r",
        " \t\n\r1 \t\n\r",
        "\f1",
        "\v1",
        "1\f",
        "\xC2\xA0"
        "1",
        "\0"s,
        "1\0"s,
        "1 \0x"s,
        "{}\0{"s,
        "[1,\0 2]"s,
        "null",
        "true",
        "false",
        "tru",
        "nulll",
        "nul",
        "True",
        "NULL",
        "1 2",
        "{}x",
        "[]]",
        "[] []",
        "\"a\"\"b\"",
        "null,",
        "//1\n1",
        "/*x*/1",
        // Byte order marks: refused by parse_json, whole or in part.
        std::string(kByteOrderMark) + "{}",
        std::string(kByteOrderMark),
        std::string(kByteOrderMark) + " 1",
        "\xEF\xBB"
        "1",
        "\xEF"
        "1",
        " " + std::string(kByteOrderMark) + "1",
    };
    for (const auto& text : cases) expect_agreement(text);
}

TEST(JsonReader, Numbers) {
    // No row states its expected result; Json::parse supplies it, so valid and malformed texts can
    // be mixed freely. The long integers sit on both sides of a limit: 18446744073709551615 is the
    // largest 64-bit unsigned value and the next one up no longer fits.
    const char* cases[] = {
        "0",
        "-0",
        "1",
        "-1",
        "01",
        "-01",
        "00",
        "-",
        "--1",
        "+1",
        "1.",
        ".5",
        "-.5",
        "1.e2",
        "1e",
        "1e+",
        "1e-",
        "1E+2",
        "1e2",
        "1E-2",
        "1e0",
        "0e0",
        "0.0",
        "-0.0",
        "-0e0",
        "0.5",
        "1.5e3",
        "123.456e-7",
        "0x10",
        "1_000",
        "Infinity",
        "-Infinity",
        "NaN",
        "1e+2.5",
        "1.2.3",
        "1ee2",
        "2e-0",
        "-1E+0",
        // Integer edges: non-negative ones held unsigned, negative ones signed, beyond both a float.
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775807",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "18446744073709551615.0",
        "99999999999999999999",
        "-99999999999999999999",
        "123456789012345678901234567890",
        "000000000000000000001",
        // Floats at the ends of the range: overflow is rejected, underflow goes to zero.
        "1e308",
        "1e309",
        "-1e309",
        "1e-400",
        "-1e-400",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "2.2250738585072014e-308",
        "2.2250738585072011e-308",
        "4.9e-324",
        "5e-324",
        "2e-324",
        "1e-323",
        "0.30000000000000000000000000000001",
        "1.00000000000000011102230246251565404236316680908203125",
        "1e0000000000000000000000000000001",
        "1e-99999999999999999999",
        "1e99999999999999999999",
        "0.000000000000000000000000000000000000000000000001e48",
        "[1e308,1e309]",
        "[-0,0,-0.0]",
        "[1,1.0,1e0,10e-1]",
        "{\"n\":-9223372036854775809}",
    };
    for (const char* text : cases) expect_agreement(text);
}

TEST(JsonReader, StringsAndEscapes) {
    // In the raw literals a backslash reaches the reader as an escape to decode, while in the
    // plain ones \x01 or \xC3 is already the byte itself. Mixing the two up would quietly test
    // something else.
    const std::string cases[] = {
        R"("")",
        R"("abc")",
        R"("abc)",
        R"(")",
        R"("\")",
        R"("\\")",
        R"("\"")",
        R"("\/")",
        R"("\b\f\n\r\t")",
        R"("\x")",
        R"("\a")",
        R"("\'")",
        R"("\U0041")",
        R"("\u")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\u0041")",
        R"("\u00e9\u00E9")",
        R"("\u0000")",
        R"("a\u0000b")",
        R"("\u001f")",
        R"("\u007f")",
        R"("\uffff")",
        R"("\ufeff")",
        // Surrogates: only a high one followed by a low one makes a character.
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud83d\ude00")",
        R"("\uD83D\uDE00")",
        R"("\udbff\udfff")",
        R"("\ud800\udc00")",
        R"("\ude00\ud83d")",
        R"("\ud800\u0041")",
        R"("\ud800\ud800")",
        R"("\ud800x")",
        R"("\ud800\")",
        R"("\ud800\n")",
        R"("\ud83d\ude0")",
        R"("\ud83d\\ude00")",
        // Raw bytes below 0x20 are refused inside strings; DEL is not.
        "\"a\x01\"",
        "\"\x1f\"",
        "\"\t\"",
        "\"\n\"",
        "\"\r\"",
        "\"\x7f\"",
        "\"a\0b\""s,
        // UTF-8: 2, 3 and 4 bytes, and the encodings that are not UTF-8.
        "\"\xC3\xA9\"",
        "\"\xE4\xB8\xAD\xE6\x96\x87\"",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xF4\x8F\xBF\xBF\"",
        "\"\xEF\xBF\xBF\"",
        "\"\xC0\xAF\"",
        "\"\xC1\xBF\"",
        "\"\xE0\x80\xAF\"",
        "\"\xE0\x9F\xBF\"",
        "\"\xF0\x80\x80\xAF\"",
        "\"\xF0\x8F\xBF\xBF\"",
        "\"\xED\xA0\x80\"",
        "\"\xED\xBF\xBF\"",
        "\"\xED\x9F\xBF\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xF5\x80\x80\x80\"",
        "\"\xF8\x88\x80\x80\x80\"",
        "\"\xFE\"",
        "\"\xFF\"",
        "\"\x80\"",
        "\"\xBF\"",
        "\"\xC3\"",
        "\"\xE4\xB8\"",
        "\"\xF0\x9F\x98\"",
        "\"\xC3\xC3\xA9\"",
        "\"\xE4\x41\xAD\"",
        "\"\xC3\xA9",
        "\xC3\xA9",
        "\"\xC3\"\xA9",
        // Strings as names.
        R"({"\u0041":1})",
        R"({"\ud800":1})",
        "{\"\xFF\":1}",
        "{\"a\x01\":1}",
        R"({"":""})",
    };
    for (const auto& text : cases) expect_agreement(text);
}

// Where a string's special bytes fall against the reader's word or block boundaries must not
// matter: each one at every position from 0 to 20, in strings ending at several lengths after it.
TEST(JsonReader, SpecialBytesAtEveryPositionOfLongStrings) {
    const std::string specials[] = {
        R"(\n)",        R"(\")",
        R"(\\)",        R"(\/)",
        R"(\u00e9)",    R"(\ud83d\ude00)",
        R"(\ud800)",    R"(\x)",
        R"(\u12)",      "\x01",
        "\x1f",         "\x7f",
        "\xC3\xA9",     "\xF0\x9F\x98\x80",
        "\xE4\xB8\xAD", "\xFF",
        "\xC0\xAF",     "\xED\xA0\x80",
        "\xE4\xB8",     "\"",
        "\\",
    };
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            for (std::size_t after : {0, 1, 7, 8, 15, 16, 31, 33, 64}) {
                // With at = 7 and the two bytes \xC3\xA9, the first is the eighth byte of the body
                // and the second the ninth, so a block of 8 counted from the start of the body
                // splits the character.
                const std::string body = std::string(at, 'a') + special + std::string(after, 'b');
                // The bare string ends exactly where the input does, the array leaves more text
                // after the closing quote, and the object sends the same body through as a name
                // and as a value.
                expect_agreement("\"" + body + "\"");
                expect_agreement("[\"" + body + "\", 1]");
                expect_agreement("{\"" + body + "\": \"" + body + "\"}");
            }
        }
    }
}

// A host may run under a locale whose decimal point is a comma; numbers beyond a double's range,
// which go through the C library, must still read as they do under "C". The locale is made for
// the test (localedef, Debian's locales package); without it the test is skipped.
TEST(JsonReader, NumbersOutOfRangeUnderACommaLocale) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "json-locale-" + std::to_string(::getpid());
    const std::string make =
        "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    const char* old_path = std::getenv("LOCPATH");
    // Copied before setenv runs, since the pointer from getenv may not survive a change to the
    // variable. Afterwards old_path serves only to tell an unset variable from an empty one.
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // LOCPATH must already point at the new directory here, because setlocale looks there for the
    // locale. setlocale returns null when it cannot load it, which leads to the skip just as a
    // failed localedef does.
    if (std::system(make.c_str()) != 0 || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        // A variable that was not set before is removed, not set to an empty string, so later
        // tests see the environment as it was.
        old_path ? ::setenv("LOCPATH", saved_path.c_str(), 1) : ::unsetenv("LOCPATH");
        GTEST_SKIP() << "no de_DE locale could be made";
    }
    // Without a comma in force, the checks below would pass without testing anything.
    ASSERT_EQ(*std::localeconv()->decimal_point, ',');
    const auto tiny = parse_json("1.5e-400");
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(tiny);
    // 1.5e-400 lies far below the smallest positive double, about 4.9e-324, so it reads as zero.
    // The ".0" shows that it is still held as a float and not as an integer.
    EXPECT_EQ(to_wire(*tiny), "0.0");
    // Underflow keeps the sign, hence -0.0.
    EXPECT_EQ(to_wire(*parse_json("[-2.5e-999]")), "[-0.0]");
    EXPECT_FALSE(parse_json("1.5e400"));
    EXPECT_FALSE(parse_json("[2.5e999]"));
    // In-range numbers must be read, and also written, with a point while the locale asks for a
    // comma.
    EXPECT_EQ(to_wire(*parse_json("[1.5, 2.25e-3]")), "[1.5, 0.00225]");
    // The locale belongs to the whole process, so it has to be put back before other tests run.
    std::setlocale(LC_NUMERIC, "C");
    old_path ? ::setenv("LOCPATH", saved_path.c_str(), 1) : ::unsetenv("LOCPATH");
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(JsonReader, ArraysAndObjects) {
    const char* cases[] = {
        "[]",
        "{}",
        "[ ]",
        "{ }",
        "[",
        "]",
        "{",
        "}",
        "[}",
        "{]",
        "[1,]",
        "[,1]",
        "[,]",
        "[1,,2]",
        "[1 2]",
        "[1;2]",
        "[[]",
        "[[]]]",
        "{\"a\":1,}",
        "{,}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{\"a\"}",
        "{:1}",
        "{1:2}",
        "{a:1}",
        "{'a':1}",
        "{\"a\":1 \"b\":2}",
        "{\"a\":1;\"b\":2}",
        "{\"a\"::1}",
        "{\"a\":1,,\"b\":2}",
        "{\"a\":[1,{\"b\":null}],\"c\":{\"d\":[true,false,[]]}}",
        "[[[[[[[[[[1]]]]]]]]]]",
        "[{}, [], {\"\": []}, [{}], \"\", 0, -0.0, null]",
        " [ 1 , [ 2 , { \"x\" : 3 } ] ] ",
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,-1,-2,1.5,\"s\",true,false,null]",
        "{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}",
        "[\"a\",\"b\"",
        "{\"a\":1",
        "{\"a\":[}",
        "[{]}",
        // Repeated names keep their first position and take their last value, at any depth.
        "{\"a\":1,\"b\":2,\"a\":3}",
        "{\"a\":1,\"a\":2,\"a\":3}",
        "{\"a\":1,\"b\":2,\"a\":[3],\"b\":{}}",
        "{\"a\":{\"x\":1},\"a\":{\"y\":2}}",
        "[{\"k\":1,\"k\":2},{\"k\":3,\"j\":0,\"k\":4}]",
        "{\"a\":1,\"\\u0061\":2}",
        "{\"\":1,\"\":2}",
        "{\"a\":1,\"a\":2,}",
        "{\"a\":{\"a\":1,\"a\":2},\"a\":3}",
        "{\"\xC3\xA9\":1,\"\\u00e9\":2}",
    };
    for (const char* text : cases) expect_agreement(text);
}

// Objects past 16 members take another path for repeated names: many names, a few repeated.
TEST(JsonReader, ManyMembersWithRepeatedNames) {
    for (std::size_t members : {15, 16, 17, 18, 40, 300}) {
        for (std::size_t names : {1, 2, 7, 16, 17, 1000}) {
            std::string text = "{";
            for (std::size_t i = 0; i < members; ++i) {
                if (i) text += ",";
                // Multiplying by 7 scatters the names: with 16 of them the order starts k0, k7,
                // k14, k5, and the first repeat is member 17, where 16 * 7 % 16 is 0 again. With
                // 1000 names, none repeats within 300 members. The value is the member's index, so
                // a result shows which occurrence won.
                text += "\"k" + std::to_string((i * 7) % names) + "\":" + std::to_string(i);
            }
            expect_agreement(text + "}");
            // The same object twice in one array: names met in the first must not count as repeats
            // in the second.
            expect_agreement("[" + text + "}, " + text + "}]");
        }
    }
}

TEST(JsonReader, NestingUpToTheLimitAndPast) {
    // The depths straddle the limit. At kMaxJsonDepth parse_json must still accept the plain
    // arrays, and one deeper it must refuse them although Json::parse does not; disagreement
    // allows for that.
    for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, 3 * kMaxJsonDepth}) {
        expect_agreement(std::string(depth, '[') + std::string(depth, ']'));
        expect_agreement(std::string(depth, '[') + "1" + std::string(depth, ']'));
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) objects += i % 2 ? "[" : "{\"a\":";
        // Closes in reverse order of opening, so depth 2 gives {"a":[]}. The test comes before the
        // decrement, so the body sees depth - 1 down to 0 with an unsigned index.
        for (std::size_t i = depth; i-- > 0;) objects += i % 2 ? "]" : "}";
        expect_agreement(objects);
        // Unclosed, or closed wrongly: rejected at any depth.
        expect_agreement(std::string(depth, '['));
        // All but the outermost array are closed properly, so the mismatch appears only at the
        // last byte.
        expect_agreement(std::string(depth, '[') + std::string(depth - 1, ']') + "}");
    }
    // Brackets inside a string at depth 1000 do not nest.
    expect_agreement(std::string(kMaxJsonDepth, '[') + "\"[[{{\"" + std::string(kMaxJsonDepth, ']'));
}

// Random texts from a small JSON grammar that now and then breaks a rule, and byte-level mutations
// of the valid ones.
class TextMaker {
public:
    // A fixed seed repeats the same texts from run to run with one standard library. Another
    // library may give others, since the standard leaves the algorithm of uniform_int_distribution
    // open.
    explicit TextMaker(std::uint32_t seed) : rng_(seed) {}

    // Builds one value with optional space around it, and after one in 40 appends something that
    // does not belong there. The NUL among those is different: outside a string it ends the text
    // for both readers.
    std::string document() {
        std::string out;
        space(out);
        value(out, 0);
        space(out);
        if (chance(40)) out += pick_of({"x", ",", "]", "}", " 1", "\0"s, "/"});
        return out;
    }

    // Applies one to three edits, each to the result of the one before. The text is taken by
    // value, so the caller's pool keeps its valid original.
    std::string mutated(std::string text) {
        const int edits = 1 + below(3);
        for (int e = 0; e < edits; ++e) {
            // An empty text, which earlier edits can leave behind, must not reach below(0).
            const std::size_t at = text.empty() ? 0 : below(text.size());
            switch (below(6)) {
                case 0:
                    // Flips one bit, which can turn one piece of syntax into another: [ is 0x5B,
                    // and flipping bit 5 gives 0x7B, the {.
                    if (!text.empty()) text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
                    break;
                case 1:
                    if (!text.empty()) text[at] = interesting_byte();
                    break;
                case 2:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), interesting_byte());
                    break;
                case 3:
                    if (!text.empty()) text.erase(at, 1 + below(3));
                    break;
                case 4:
                    // Copies up to seven bytes from anywhere in the text to position at. A start
                    // equal to the size is allowed by substr and yields nothing.
                    text.insert(at, text.substr(below(text.size() + 1), below(8)));
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        return text;
    }

    // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0. Every random
    // choice in the class draws from the same rng_ through here, so one added or removed draw
    // changes all the texts after it.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    bool chance(int one_in) { return below(static_cast<std::size_t>(one_in)) == 0; }

    std::string pick_of(std::initializer_list<std::string> options) {
        return *(options.begin() + static_cast<std::ptrdiff_t>(below(options.size())));
    }

    char interesting_byte() {
        // The view's length stops at the first NUL, so a NUL cannot be listed here; it can come
        // from the one-in-eight draw over all 256 values.
        static constexpr std::string_view bytes =
            "{}[],:\"\\0123456789-+.eEu \t\n\x01\x7f\x80\xbf\xc3\xed\xf0\xff";
        return chance(8) ? static_cast<char>(below(256)) : bytes[below(bytes.size())];
    }

    void space(std::string& out) {
        while (chance(4)) out += pick_of({" ", "\t", "\n", "\r", "  "});
        // None of these is JSON whitespace, so outside a string they make the text invalid.
        if (chance(300)) out += pick_of({"\f", "\v", "\xC2\xA0"});
    }

    void value(std::string& out, int depth) {
        // From depth 5 on, only the six scalar cases can be drawn, which ends the recursion:
        // generated texts nest at most five levels. Higher up, arrays and objects take one case in
        // eight each.
        switch (below(depth >= 5 ? 6 : 8)) {
            case 0:
                out += pick_of({"null", "true", "false"});
                // Cuts the last letter, as in "tru".
                if (chance(60)) out.pop_back();
                break;
            case 1:
            case 2:
                number(out);
                break;
            case 3:
            case 4:
            case 5:
                string(out);
                break;
            case 6:
                array(out, depth + 1);
                break;
            default:
                object(out, depth + 1);
                break;
        }
    }

    void number(std::string& out) {
        if (chance(5)) {
            out += pick_of({"0", "-0", "-0.0", "1e308", "1e309", "1e-400", "-1e-400", "9223372036854775807",
                            "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                            "18446744073709551615", "18446744073709551616", "4.9e-324",
                            "1.7976931348623157e308"});
            return;
        }
        if (chance(3)) out += '-';
        // A stray character before the digits. "0" makes a forbidden leading zero, as in 07, but
        // "-" still gives a valid number when no sign was written before it.
        if (chance(50)) out += pick_of({"+", ".", "0", "-"});
        if (chance(4)) {
            out += '0';
        } else {
            // Starting from 1 to 9 avoids an accidental leading zero. Up to 21 more digits make 22
            // in all, past the 20 digits of the largest 64-bit unsigned value, so some integers
            // must become floats.
            out += static_cast<char>('1' + below(9));
            for (std::size_t n = below(chance(4) ? 22 : 5); n > 0; --n)
                out += static_cast<char>('0' + below(10));
        }
        if (chance(3)) {
            out += '.';
            // One fraction in 40 gets no digits, giving a malformed "1."; the exponent below does
            // the same with "1e".
            for (std::size_t n = chance(40) ? 0 : 1 + below(chance(5) ? 25 : 4); n > 0; --n)
                out += static_cast<char>('0' + below(10));
        }
        if (chance(4)) {
            out += chance(2) ? 'e' : 'E';
            if (chance(2)) out += chance(2) ? '+' : '-';
            // Up to three digits reach e999 and e-999, beyond a double's range at both ends.
            for (std::size_t n = chance(40) ? 0 : 1 + below(3); n > 0; --n)
                out += static_cast<char>('0' + below(10));
        }
    }

    void string(std::string& out) {
        out += '"';
        for (std::size_t n = below(chance(6) ? 40 : 6); n > 0; --n) {
            switch (below(10)) {
                case 0:
                    out += pick_of({R"(\n)", R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\r)", R"(\t)",
                                    R"(\u00e9)", R"(\u0000)", R"(\ud83d\ude00)", R"(\uDBFF\uDFFF)",
                                    R"(\u20AC)"});
                    break;
                case 1:
                    out += pick_of({"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\x7f"});
                    break;
                case 2:
                    if (chance(8)) {
                        out += pick_of({R"(\x)", R"(\ud800)", R"(\udc00)", R"(\u12)", R"(\ud800\u0041)",
                                        "\x01", "\x1f", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8",
                                        "\x80", "\xF4\x90\x80\x80"});
                    }
                    break;
                default:
                    out += static_cast<char>('a' + below(26));
                    break;
            }
        }
        if (!chance(80)) out += '"';
    }

    // The depth passed in already counts this array, so value gets it unchanged. Commas and the
    // closing bracket are each left out now and then.
    void array(std::string& out, int depth) {
        out += '[';
        space(out);
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
            // A missing comma does not always break the text: with no space between them, 1 and 2
            // merge into the valid 12.
            if (i && !chance(60)) out += ',';
            space(out);
            value(out, depth);
            space(out);
        }
        // Empty arrays are left alone, so this yields [1,] but not [,].
        if (n && chance(40)) out += ',';
        if (!chance(60)) out += ']';
    }

    void object(std::string& out, int depth) {
        out += '{';
        space(out);
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) {
            if (i && !chance(60)) out += ',';
            space(out);
            // A handful of names, so that some repeat.
            if (chance(60)) {
                // Names without quotes, which JSON forbids.
                out += pick_of({"1", "a", "null"});
            } else if (chance(3)) {
                // Any generated string can be a name, so escapes, multi-byte characters and broken
                // strings are tried in that position too.
                string(out);
            } else {
                out += "\"" + std::string(1, static_cast<char>('a' + below(4))) + "\"";
            }
            space(out);
            if (!chance(60)) out += ':';
            space(out);
            value(out, depth);
            space(out);
        }
        if (n && chance(40)) out += ',';
        if (!chance(60)) out += '}';
    }

    std::mt19937 rng_;
};

TEST(JsonReader, RandomTextsAndMutationsAgreeWithTheOracle) {
    TextMaker maker(20240611);
    std::vector<std::string> valid;
    std::size_t accepted = 0;
    std::size_t rejected = 0;
    std::size_t failures = 0;
    // Sorts the text by the oracle's verdict, keeps the first 2000 accepted ones as material for
    // mutation, then compares the readers. Mutated texts that are still valid join the pool while
    // there is room.
    const auto check = [&](const std::string& text) {
        if (Json::parse(text, nullptr, false).is_discarded()) {
            ++rejected;
        } else {
            ++accepted;
            if (valid.size() < 2000) valid.push_back(text);
        }
        // The increment is reached only when the readers disagree, so failures counts all
        // disagreements while just the first ten are printed.
        if (auto why = disagreement(text); why && ++failures <= 10) ADD_FAILURE() << *why;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000; ++i) check(maker.document());
    // An empty pool would call below(0). The chosen text is copied into mutated, so check may grow
    // the vector without disturbing the text it is working on.
    for (int i = 0; i < 4000 && !valid.empty(); ++i) check(maker.mutated(valid[maker.below(valid.size())]));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // States the full number of disagreements, including those past the ten printed.
    EXPECT_EQ(failures, 0u);
    // Both sides of the decision must be well exercised for the comparison to mean anything.
    EXPECT_GT(accepted, 2000u);
    // Of up to 8000 texts, more than 2000 must fall on each side. Changing the odds in TextMaker
    // shifts this balance, and the counts printed below show how much room is left.
    EXPECT_GT(rejected, 2000u);
    std::printf(
        "random texts: %zu accepted, %zu rejected, %lld ms\n", accepted, rejected,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

}  // namespace
}  // namespace ns
