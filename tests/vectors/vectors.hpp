#pragma once
// The wire cases of this folder (README.md), read for one end of the link, and a runner that puts
// any decoder or encoder through them. An end names itself ("service", "cpp_host", ...) and gets
// each case with its own fields in place; it turns what its decoder does into the events of the
// README, and the runner reports every difference as a text. No test framework is assumed.
//
// The folder is NS_VECTORS_DIR from the environment, else the macro NS_VECTORS_DIR, else the
// folder of this header.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ns::vectors {

using Value = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDefaultLimit = 52428800;
// Payloads longer than this are shown by size and CRC.
inline constexpr std::size_t kShownWhole = 1024;

struct Case {
    std::string name;
    Value data;                       // the case as this end expects it
    std::optional<std::string> skip;  // why it does not apply to this end
};

inline std::filesystem::path folder() {
    if (const char* dir = std::getenv("NS_VECTORS_DIR"); dir && *dir) return dir;
#ifdef NS_VECTORS_DIR
    return NS_VECTORS_DIR;
#else
    return std::filesystem::path(__FILE__).parent_path();
#endif
}

// Every case of a file, with `end`'s own fields in place. Throws when the file cannot be read,
// holds no case, or an end differs without saying why.
inline std::vector<Case> load(const std::string& file, const std::string& end) {
    const auto path = folder() / file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no wire cases at " + path.string());
    const Value all = Value::parse(in);
    if (!all.is_array() || all.empty()) throw std::runtime_error(path.string() + " holds no case");
    std::vector<Case> out;
    for (const Value& c : all) {
        Case k{c.at("name").get<std::string>(), c, std::nullopt};
        if (c.contains("ends") && c["ends"].contains(end)) {
            const Value& own = c["ends"][end];
            if (own.contains("skip")) {
                k.skip = own["skip"].get<std::string>();
            } else {
                if (!own.contains("why"))
                    throw std::runtime_error(k.name + ": the end " + end + " differs without a why");
                for (const auto& [key, value] : own.items()) {
                    if (key != "why") k.data[key] = value;
                }
            }
        }
        out.push_back(std::move(k));
    }
    return out;
}

inline Bytes hex(const std::string& h) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error("not lower-case hex: " + h.substr(0, 40));
    };
    if (h.size() % 2) throw std::runtime_error("odd hex: " + h.substr(0, 40));
    Bytes out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(digit(h[2 * i]) << 4 | digit(h[2 * i + 1]));
    return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

// A hex string, or a list of parts (hex strings and {"repeat": byte, "count": n}) joined.
inline Bytes bytes(const Value& wire) {
    if (wire.is_string()) return hex(wire.get<std::string>());
    Bytes out;
    for (const Value& part : wire) {
        if (part.is_string()) {
            const Bytes b = hex(part.get<std::string>());
            out.insert(out.end(), b.begin(), b.end());
        } else {
            const Bytes b = hex(part.at("repeat").get<std::string>());
            if (b.size() != 1) throw std::runtime_error("a repeat is of one byte");
            out.insert(out.end(), part.at("count").get<std::size_t>(), b[0]);
        }
    }
    return out;
}

// A payload as events show it.
inline std::string shown(const std::uint8_t* p, std::size_t n) {
    if (n > kShownWhole) {
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08lx", ::crc32(0L, p, static_cast<uInt>(n)));
        return "size=" + std::to_string(n) + " crc32=" + crc;
    }
    return n == 0 ? "-" : to_hex(p, n);
}

// ---- decoder cases ----

struct DecoderCase {
    std::string name;
    bool crc = true;
    std::size_t max_buffer_size = kDefaultLimit;
    bool start_in_protocol_mode = false;
    std::vector<Bytes> reads;
    std::vector<std::vector<std::string>> events;  // per read
    bool protocol_after = false;
    std::size_t buffered_after = 0;
    bool bytewise = false;
};

inline DecoderCase decoder_case(const Case& k) {
    const Value& c = k.data;
    DecoderCase d;
    d.name = k.name;
    d.crc = c.value("crc", true);
    d.max_buffer_size = c.value("max_buffer_size", kDefaultLimit);
    d.start_in_protocol_mode = c.value("mode", std::string("normal")) == "protocol";
    for (const Value& s : c.at("steps")) {
        d.reads.push_back(bytes(s.at("read")));
        d.events.push_back(s.at("events").get<std::vector<std::string>>());
    }
    if (c.contains("events")) d.events = c["events"].get<std::vector<std::vector<std::string>>>();
    if (d.events.size() != d.reads.size())
        throw std::runtime_error(d.name + ": events are not given per read");
    d.protocol_after = c.at("mode_after").get<std::string>() == "protocol";
    d.buffered_after = c.at("buffered_after").get<std::size_t>();
    d.bytewise = c.value("bytewise", false);
    return d;
}

// One end's receive side: a fresh decoder per run, fed one read at a time.
class DecoderEnd {
public:
    virtual ~DecoderEnd() = default;
    virtual void start(const DecoderCase& c) = 0;
    // The events that this read produced, in the README's words.
    virtual std::vector<std::string> read(const Bytes& bytes) = 0;
    virtual bool protocol_mode() const = 0;
    // Bytes held and not yet handed on.
    virtual std::size_t buffered() const = 0;
};

namespace detail {
inline std::string join(const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s + "]";
}
}  // namespace detail

// Runs the case through the end; the differences, empty when it agrees.
inline std::vector<std::string> run(const DecoderCase& c, DecoderEnd& end) {
    std::vector<std::string> diffs;
    end.start(c);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const auto got = end.read(c.reads[i]);
        if (got != c.events[i]) {
            diffs.push_back("read " + std::to_string(i) + ": events " + detail::join(got) + ", expected " +
                            detail::join(c.events[i]));
        }
    }
    if (end.protocol_mode() != c.protocol_after) {
        diffs.push_back(std::string("mode after: ") + (end.protocol_mode() ? "protocol" : "normal"));
    }
    if (end.buffered() != c.buffered_after) {
        diffs.push_back("bytes held after: " + std::to_string(end.buffered()) + ", expected " +
                        std::to_string(c.buffered_after));
    }
    if (c.bytewise) {
        std::vector<std::string> want, got;
        for (const auto& e : c.events) want.insert(want.end(), e.begin(), e.end());
        end.start(c);
        for (const Bytes& r : c.reads) {
            for (std::uint8_t b : r) {
                const auto e = end.read(Bytes{b});
                got.insert(got.end(), e.begin(), e.end());
            }
        }
        if (got != want)
            diffs.push_back("a byte at a time: events " + detail::join(got) + ", expected " +
                            detail::join(want));
    }
    return diffs;
}

// ---- encoder cases ----

// One end's writing side.
class EncoderEnd {
public:
    virtual ~EncoderEnd() = default;
    virtual Bytes frame(const Bytes& payload, bool crc) = 0;
    virtual Bytes error_packet(std::uint8_t code, bool crc) = 0;
    virtual Bytes protocol_message(const std::string& text) = 0;
};

inline std::vector<std::string> run_encoder(const Case& k, EncoderEnd& end) {
    const Value& c = k.data;
    const std::string op = c.at("op").get<std::string>();
    const bool crc = c.value("crc", true);
    Bytes got;
    if (op == "frame") {
        got = end.frame(bytes(c.at("payload")), crc);
    } else if (op == "error_packet") {
        got = end.error_packet(c.at("code").get<std::uint8_t>(), crc);
    } else if (op == "protocol_message") {
        got = end.protocol_message(c.at("text").get<std::string>());
    } else {
        return {"unknown op " + op};
    }
    const Bytes want = bytes(c.at("bytes"));
    if (got == want) return {};
    return {"wrote " + shown(got.data(), got.size()) + ", expected " + shown(want.data(), want.size())};
}

}  // namespace ns::vectors
