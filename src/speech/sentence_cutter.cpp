#include "speech/sentence_cutter.hpp"

#include <cstdint>
#include <optional>

namespace ns {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Where the first sentence of `s` ends (one past its last byte), or nothing when no end has
// arrived yet.
std::optional<std::size_t> first_end(std::string_view s, bool at_end) {
    static constexpr std::string_view kWide[] = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                                 "\xEF\xBC\x9B"};
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n' || c == '!' || c == '?' || c == ';') return i + 1;
        if (c == '.') {
            if (i + 1 < s.size()) {
                if (is_space(s[i + 1])) return i + 1;
            } else if (at_end) {
                return i + 1;
            }
            continue;
        }
        for (const auto wide : kWide)
            if (s.substr(i, wide.size()) == wide) return i + wide.size();
    }
    return std::nullopt;
}

// Where a run with no sentence end within `limit` bytes is cut: after its last line break or
// space within the limit, else at the last character boundary.
std::size_t forced_cut(std::string_view s, std::size_t limit) {
    const std::string_view head = s.substr(0, limit);
    if (const auto nl = head.find_last_of('\n'); nl != std::string_view::npos && nl > 0) return nl + 1;
    if (const auto sp = head.find_last_of(' '); sp != std::string_view::npos && sp > 0) return sp + 1;
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at > 0 ? at : limit;
}

}  // namespace

bool has_speech(std::string_view s) {
    static constexpr std::string_view kAsciiMarks = " \t\r\n\f\v.,!?;:'\"()[]{}-_`~";
    for (std::size_t at = 0; at < s.size();) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c < 0x80) {
            if (kAsciiMarks.find(static_cast<char>(c)) == std::string_view::npos) return true;
            ++at;
            continue;
        }
        // Three-byte characters: general punctuation (U+2000-206F), CJK symbols and punctuation
        // (U+3000-303F), the full-width forms' punctuation (U+FF01-FF0F, FF1A-FF20, FF3B-FF40,
        // FF5B-FF65). Anything else is taken as speech.
        if ((c & 0xF0) != 0xE0 || at + 3 > s.size()) return true;
        const std::uint32_t cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[at + 1]) & 0x3Fu) << 6 |
                                 (static_cast<unsigned char>(s[at + 2]) & 0x3Fu);
        const bool mark = (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
                          (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
                          (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
        if (!mark) return true;
        at += 3;
    }
    return false;
}

std::vector<std::string> SentenceCutter::cut(bool at_end) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::string_view rest = std::string_view(pending_).substr(from);
        if (rest.empty()) break;
        auto end = first_end(rest, at_end);
        if ((!end || *end > limit_) && rest.size() > limit_) end = forced_cut(rest, limit_);
        if (!end && at_end) end = rest.size();
        if (!end) break;
        if (auto sentence = trimmed(rest.substr(0, *end)); !sentence.empty())
            out.push_back(std::move(sentence));
        from += *end;
    }
    pending_.erase(0, from);
    return out;
}

}  // namespace ns
