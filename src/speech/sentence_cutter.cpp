#include "speech/sentence_cutter.hpp"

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
