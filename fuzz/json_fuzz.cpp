// parse_json against the library's own reader, Json::parse, on any bytes: the same texts accepted
// and the same values built, node kinds included. Its two refusals of its own (a leading byte
// order mark, nesting deeper than kMaxJsonDepth) are only checked to be refusals.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace {

using ns::Json;

const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer: return "number_integer";
        case Json::value_t::number_unsigned: return "number_unsigned";
        case Json::value_t::number_float: return "number_float";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "discarded";
    }
    return "?";
}

std::string wire_or_error(const Json& v) {
    try {
        return ns::to_wire(v);
    } catch (const ns::Error& e) {
        return std::string("<not writable: ") + e.what() + ">";
    }
}

// Where two values part, or empty when they are the same node for node: 1 and 1.0, -0.0 and 0.0,
// and 5 held signed or unsigned all count as different.
std::string where_they_differ(const Json& a, const Json& b, const std::string& path) {
    if (a.type() != b.type()) return path + ": " + kind_of(a) + " against " + kind_of(b);
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& ma = a.get_ref<const Json::object_t&>();
            const auto& mb = b.get_ref<const Json::object_t&>();
            if (ma.size() != mb.size()) return path + ": member counts differ";
            for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
                if (ia->first != ib->first) return path + ": member names differ";
                if (auto d = where_they_differ(ia->second, ib->second, path + "." + ia->first); !d.empty()) return d;
            }
            return {};
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return path + ": element counts differ";
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (auto d = where_they_differ(a[i], b[i], path + "[" + std::to_string(i) + "]"); !d.empty()) return d;
            }
            return {};
        }
        case Json::value_t::string:
            if (a.get_ref<const std::string&>() != b.get_ref<const std::string&>()) return path + ": string bytes differ";
            return {};
        default:
            if (wire_or_error(a) != wire_or_error(b)) return path + ": " + wire_or_error(a) + " against " + wire_or_error(b);
            return {};
    }
}

// Bracket depth outside strings: exact for the texts the oracle accepts, the only ones it is asked of.
std::size_t nesting_of(std::string_view text) {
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

std::string shown(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

[[noreturn]] void disagree(std::string_view text, const std::string& why, const std::optional<Json>& got,
                           const Json& oracle) {
    std::fprintf(stderr, "invariant broken: parse_json and Json::parse disagree: %s\n  text (%zu bytes):", why.c_str(),
                 text.size());
    for (const char c : text) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n  parse_json: %s\n  oracle:     %s\n", got ? shown(*got).c_str() : "rejected",
                 oracle.is_discarded() ? "rejected" : shown(oracle).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json oracle = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool accepted = !oracle.is_discarded();
    const std::optional<Json> got = ns::parse_json(text);
    if (text.starts_with("\xEF\xBB\xBF") || (accepted && nesting_of(text) > ns::kMaxJsonDepth)) {
        if (got) disagree(text, "accepted a text that parse_json refuses on its own", got, oracle);
        return 0;
    }
    if (got.has_value() != accepted) {
        disagree(text, accepted ? "rejected what the oracle accepts" : "accepted what the oracle rejects", got, oracle);
    }
    if (!got) return 0;
    if (const std::string d = where_they_differ(*got, oracle, "$"); !d.empty()) disagree(text, d, got, oracle);
    if (wire_or_error(*got) != wire_or_error(oracle)) disagree(text, "to_wire texts differ", got, oracle);
    return 0;
}
