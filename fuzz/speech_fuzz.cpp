// The online speech client's pure parts on arbitrary input: the binary audio frame parser never
// crashes, and the text splitter keeps its promises: every piece at most the limit, well-formed
// UTF-8, no entity cut, trimmed and non-empty, and the pieces join back to the escaped text (up
// to the whitespace trimmed at the cuts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "fuzz/fuzz_support.hpp"
#include "speech/edge_tts_protocol.hpp"

namespace {

using ns::fuzz::space;
using ns::fuzz::without_spaces;

bool entities_whole(std::string_view piece) {
    for (std::size_t at = piece.find('&'); at != std::string_view::npos; at = piece.find('&', at + 1)) {
        const auto rest = piece.substr(at);
        if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;"))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ns::fuzz::require;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0) {
        try {
            const auto audio = ns::edge::binary_frame_audio(input);
            require(
                audio.data() >= input.data() && audio.data() + audio.size() <= input.data() + input.size(),
                "audio lies inside the frame");
        } catch (const ns::Error&) {
        }
        return 0;
    }
    if (!ns::is_valid_utf8(input)) return 0;  // the host's texts arrive as JSON strings: valid UTF-8
    const std::size_t limit = data[0] == 0xFF ? ns::edge::kMaxPieceBytes : 5 + data[0] % 64;
    const std::string escaped = ns::edge::clean_and_escape(input);
    const auto pieces = ns::edge::split_text(escaped, limit);
    std::string joined;
    for (const auto& p : pieces) {
        require(!p.empty() && p.size() <= limit, "piece within the limit and not empty");
        require(!space(p.front()) && !space(p.back()), "piece trimmed");
        require(ns::is_valid_utf8(p), "piece is well-formed UTF-8");
        require(entities_whole(p), "no entity cut");
        joined += p;
    }
    require(without_spaces(joined) == without_spaces(escaped), "pieces join back to the text");
    return 0;
}
