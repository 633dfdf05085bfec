#include "core/json.hpp"

#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds the value as the text is read. Members are appended without a search: a plain ordered
// object looks each new name up from the start, which makes an object of n members cost n^2.
// A repeated name keeps its first position and takes the last value.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Level& level = stack_.back();
        auto& members = members_of(*level.value);
        if (members.size() >= kIndexFrom && level.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) level.index.emplace(members[i].first, i);
        }
        // Once built, the index holds every name.
        std::optional<std::size_t> found;
        if (!level.index.empty()) {
            if (auto it = level.index.find(name); it != level.index.end()) found = it->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) found = i;
            }
        }
        if (found) {
            level.slot = *found;
            return true;
        }
        level.slot = members.size();
        if (!level.index.empty()) level.index.emplace(name, members.size());
        members.emplace_back(std::move(name), nullptr);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json result() { return std::move(root_); }

private:
    // Objects this small are searched; larger ones get an index of their names.
    static constexpr std::size_t kIndexFrom = 16;
    using Members = std::vector<std::pair<const std::string, Json>>;

    struct Level {
        Json* value;
        std::size_t slot = 0;  // the member the next value goes to (objects)
        std::unordered_map<std::string, std::size_t> index;
    };

    // The ordered object is a vector of members underneath; appending to it directly skips the
    // search that its own insertion does.
    static Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

    // Where the next value goes: the root, the end of an array, or the member named last.
    Json* place() {
        if (stack_.empty()) return &root_;
        Level& level = stack_.back();
        if (level.value->is_array()) {
            auto& items = level.value->get_ref<Json::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        return &members_of(*level.value)[level.slot].second;
    }

    template <class V>
    bool put(V&& v) {
        *place() = Json(std::forward<V>(v));
        return true;
    }

    bool open(Json empty) {
        if (stack_.size() >= kMaxJsonDepth) return false;
        Json* where = place();
        *where = std::move(empty);
        stack_.push_back(Level{where, 0, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Level> stack_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    // A byte order mark is not JSON, although the reader would skip one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    Builder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return builder.result();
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
