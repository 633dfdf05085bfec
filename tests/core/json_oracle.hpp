#pragma once
// parse_json against the JSON library's own reader, Json::parse: the same texts accepted, the
// same values built (node kinds included), except parse_json's two refusals of its own: a leading
// byte order mark, and nesting deeper than kMaxJsonDepth. Shared by the reader's tests and its
// fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace ns::json_oracle {

using namespace std::string_literals;

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

inline const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
            return "number_integer";
        case Json::value_t::number_unsigned:
            return "number_unsigned";
        case Json::value_t::number_float:
            return "number_float";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            return "discarded";
    }
    return "?";
}

// to_wire, or why it could not be written (a string that is not UTF-8).
inline std::string wire_or_error(const Json& v) {
    try {
        return to_wire(v);
    } catch (const Error& e) {
        return "<not writable: "s + e.what() + ">";
    }
}

// Where two values part, or empty when they are the same node for node. Kinds count as well as
// text: 1 and 1.0, -0.0 and 0.0, and 5 held signed or unsigned are all different values here.
inline std::string where_they_differ(const Json& a, const Json& b, const std::string& path) {
    if (a.type() != b.type()) return path + ": " + kind_of(a) + " against " + kind_of(b);
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& ma = a.get_ref<const Json::object_t&>();
            const auto& mb = b.get_ref<const Json::object_t&>();
            if (ma.size() != mb.size())
                return path + ": " + std::to_string(ma.size()) + " members against " +
                       std::to_string(mb.size());
            for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
                if (ia->first != ib->first)
                    return path + ": member named " + ia->first + " against " + ib->first;
                if (auto d = where_they_differ(ia->second, ib->second, path + "." + ia->first); !d.empty())
                    return d;
            }
            return {};
        }
        case Json::value_t::array: {
            if (a.size() != b.size())
                return path + ": " + std::to_string(a.size()) + " elements against " +
                       std::to_string(b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (auto d = where_they_differ(a[i], b[i], path + "[" + std::to_string(i) + "]"); !d.empty())
                    return d;
            }
            return {};
        }
        case Json::value_t::string:
            // Byte for byte: to_wire would refuse to write a string that is not UTF-8.
            if (a.get_ref<const std::string&>() != b.get_ref<const std::string&>())
                return path + ": string bytes";
            return {};
        default:
            if (wire_or_error(a) != wire_or_error(b))
                return path + ": " + wire_or_error(a) + " against " + wire_or_error(b);
            return {};
    }
}

inline std::string shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 300; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (text.size() > 300) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

inline std::string shown(const Json& v) {
    std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// How deep arrays and objects nest, brackets inside strings aside. Exact for any text that the
// oracle accepts, which is the only case where it is asked.
inline std::size_t nesting_of(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            break;  // a NUL outside a string ends the text for both readers
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Why parse_json and the oracle part on this text, or nothing when they agree.
inline std::optional<std::string> disagreement(std::string_view text) {
    const Json oracle = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool accepted = !oracle.is_discarded();
    const std::optional<Json> got = parse_json(text);
    std::string why;
    if (text.starts_with(kByteOrderMark) || (accepted && nesting_of(text) > kMaxJsonDepth)) {
        if (got) why = "accepted a text that parse_json refuses on its own";
    } else if (got.has_value() != accepted) {
        why = accepted ? "rejected what the oracle accepts" : "accepted what the oracle rejects";
    } else if (got) {
        why = where_they_differ(*got, oracle, "$");
        if (why.empty() && wire_or_error(*got) != wire_or_error(oracle)) why = "to_wire texts differ";
    }
    // The cost-bounded reader with no bound must read the same.
    if (why.empty()) {
        bool too_costly = true;
        const std::optional<Json> bounded = parse_json(text, SIZE_MAX, &too_costly);
        if (too_costly) {
            why = "unbounded read found too costly";
        } else if (bounded.has_value() != got.has_value()) {
            why = "the cost-bounded reader decides otherwise";
        } else if (bounded) {
            why = where_they_differ(*bounded, *got, "$(bounded)");
        }
    }
    if (why.empty()) return std::nullopt;
    return why + "\n  text:       " + shown(text) + "\n  parse_json: " + (got ? shown(*got) : "rejected") +
           "\n  oracle:     " + (accepted ? shown(oracle) : "rejected");
}

}  // namespace ns::json_oracle
