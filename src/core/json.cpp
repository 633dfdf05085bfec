#include "core/json.hpp"

#include <cstdio>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "core/json_reader.hpp"

namespace ns {

namespace {

// What a character of a string becomes on the wire: null where it stands as it is.
const char* escape_of(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        default:
            return nullptr;
    }
}

void write_string(std::string& out, const std::string& s) {
    if (!is_valid_utf8(s)) throw Error("string is not valid UTF-8");
    out.push_back('"');
    // Runs of characters that stand as they are go out in one append.
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        if (const char* escape = escape_of(c)) {
            out += escape;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        run = p + 1;
    }
    out.append(run, end);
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
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char buf[24];
            const auto r = v.is_number_unsigned()
                               ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                               : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        default:
            out += v.dump();  // floating-point numbers, in the library's shortest form
    }
}

}  // namespace

std::string to_wire(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

namespace {

using Members = Json::object_t::Container;

// The ordered object is a vector of members underneath; appending to it directly skips the
// search that its own insertion does.
Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

// Sorts (hash << 32 | position) words, given in ascending position, by hash with positions still
// ascending within each hash. Large objects are sorted by the hash's bytes, a stable pass each:
// linear, where a comparison sort made an object of a million members cost a third more again.
void sort_by_hash(std::vector<std::uint64_t>& keyed) {
    if (keyed.size() < 512) {
        std::sort(keyed.begin(), keyed.end());
        return;
    }
    std::vector<std::uint64_t> other(keyed.size());
    for (int shift = 32; shift < 64; shift += 8) {
        std::size_t start[257] = {};
        for (const std::uint64_t k : keyed) ++start[((k >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
        for (const std::uint64_t k : keyed) other[start[(k >> shift) & 0xFF]++] = k;
        keyed.swap(other);
    }
}

// Resolves repeated names once an object is complete: each name keeps its first position and
// takes its last value. Sorting name hashes reads the members in order, where a hash table
// filled as the members arrive would jump through memory once per member.
void merge_repeated_names(Members& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    // (position, position of the name's first member) for each member that repeats a name. The
    // first earlier member with the same name is that first member: candidates are met in order.
    std::vector<std::pair<std::size_t, std::size_t>> repeats;
    if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[j].first == members[i].first) {
                    repeats.emplace_back(i, j);
                    break;
                }
            }
        }
    } else {
        // One sortable word per member: the name's hash above, its position below. Positions fit
        // in 32 bits for any text of less than 16 GiB (a member takes at least four bytes).
        if (n > 0xffffffffu) throw Error("object has too many members");
        std::vector<std::uint64_t> keyed(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(members[i].first));
            keyed[i] = (std::uint64_t(hash) << 32) | i;
        }
        sort_by_hash(keyed);
        for (std::size_t run = 0; run < n;) {
            std::size_t end = run + 1;
            while (end < n && (keyed[end] >> 32) == (keyed[run] >> 32)) ++end;
            // Within a run of equal hashes (usually one member), positions ascend.
            for (std::size_t i = run + 1; i < end; ++i) {
                const std::size_t p = keyed[i] & 0xffffffffu;
                for (std::size_t j = run; j < i; ++j) {
                    const std::size_t q = keyed[j] & 0xffffffffu;
                    if (members[q].first == members[p].first) {
                        repeats.emplace_back(p, q);
                        break;
                    }
                }
            }
            run = end;
        }
    }
    if (repeats.empty()) return;
    // Later values overwrite earlier ones in order, so the last one stays.
    std::sort(repeats.begin(), repeats.end());
    std::vector<bool> dropped(n);
    for (const auto& [p, q] : repeats) {
        members[q].second = std::move(members[p].second);
        dropped[p] = true;
    }
    Members kept;
    kept.reserve(n - repeats.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
}

// Builds the value as the text is read. Members are appended as they come, and repeated names
// are resolved when their object closes: a plain ordered object searches its members for each
// new name, which makes an object of n members cost n^2.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;

    explicit Builder(std::size_t max_cost = SIZE_MAX) : max_cost_(max_cost) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() {
        merge_repeated_names(members_of(*stack_.back()));
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(string_t& name) {
        if (!charge(sizeof(std::pair<std::string, Json>) + heap_size(name))) return false;
        members_of(*stack_.back()).emplace_back(std::move(name), nullptr);
        return true;
    }

    Json result() { return std::move(root_); }
    bool too_costly() const { return too_costly_; }

private:
    // Where the next value goes: the root, the end of an array, or the member named last.
    Json* place() {
        if (stack_.empty()) return &root_;
        Json& open = *stack_.back();
        if (open.is_array()) {
            auto& items = open.get_ref<Json::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        return &members_of(open).back().second;
    }

    static std::size_t heap_size(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

    // Counts what a value will hold in memory: its slot, and a string's own storage.
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= max_cost_) return true;
        too_costly_ = true;
        return false;
    }

    template <class V>
    bool put(V&& v) {
        std::size_t bytes = sizeof(Json);
        if constexpr (std::is_same_v<std::decay_t<V>, string_t>) bytes += sizeof(string_t) + heap_size(v);
        if (!charge(bytes)) return false;
        *place() = Json(std::forward<V>(v));
        return true;
    }

    bool open(Json empty) {
        if (stack_.size() >= kMaxJsonDepth) return false;
        if (!charge(sizeof(Json) + 3 * sizeof(void*))) return false;
        Json* where = place();
        *where = std::move(empty);
        stack_.push_back(where);
        return true;
    }

    Json root_;
    std::vector<Json*> stack_;  // the arrays and objects still open, innermost last
    std::size_t max_cost_;
    std::size_t cost_ = 0;
    bool too_costly_ = false;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_cost, bool* too_costly) {
    if (too_costly) *too_costly = false;
    Builder builder(max_cost);
    if (!JsonReader<Builder>(text, builder).read()) {
        if (too_costly) *too_costly = builder.too_costly();
        return std::nullopt;
    }
    return builder.result();
}

std::optional<Json> parse_json(std::string_view text) { return parse_json(text, SIZE_MAX, nullptr); }

std::string display_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::string:
            return value.get<std::string>();
        default:
            return to_wire(value);
    }
}

std::string json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::number_float:
            return "float";
        default:
            return "int";
    }
}

}  // namespace ns
