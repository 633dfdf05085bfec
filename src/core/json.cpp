#include "core/json.hpp"

#include <cstdio>

#include "core/encoding.hpp"
#include "core/errors.hpp"

namespace ns {

namespace {

void write_string(std::string& out, const std::string& s) {
    if (!is_valid_utf8(s)) throw Error("string is not valid UTF-8");
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, k);
                out += ": ";
                write_value(out, item);
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::binary:
            throw Error("binary values cannot be written as JSON");
        case Json::value_t::discarded:
            throw Error("a discarded value cannot be written as JSON");
        default:
            out += v.dump();  // null, booleans and numbers
    }
}

}  // namespace

std::string to_wire(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

namespace {

// Copying, comparing and writing a value recurse once per level: a hostile nesting depth would
// overflow the stack, so deeper text is refused like invalid JSON (about where Python's reader
// gives up too).
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    // nlohmann skips a UTF-8 byte order mark; strict JSON does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!nesting_within(text, kMaxJsonDepth)) return std::nullopt;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string python_str(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::string: return value.get<std::string>();
        default: return to_wire(value);
    }
}

}  // namespace ns
