// Speech's marks and durations on arbitrary input: the online service's audio.metadata parser,
// the marks' text form (the custom server's header, the cache's marks files) and the duration of
// an MP3 or WAV never crash, and give only marks of the two types with offsets not below zero;
// the sentence cutter, fed the text in two pieces cut anywhere, keeps its promises: every
// sentence at most the limit, well-formed UTF-8, trimmed and non-empty, and the sentences join
// back to the text (up to the whitespace trimmed at the cuts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "fuzz/fuzz_support.hpp"
#include "speech/edge_tts_protocol.hpp"
#include "speech/sentence_cutter.hpp"
#include "speech/speech_marks.hpp"

namespace {

using ns::fuzz::space;
using ns::fuzz::without_spaces;

void check_marks(const std::vector<ns::SpeechMark>& marks) {
    for (const auto& m : marks) {
        ns::fuzz::require(m.type == "word" || m.type == "sentence", "a mark is a word or a sentence");
        ns::fuzz::require(m.offset_ms >= 0 && m.duration_ms >= 0, "a mark's times are not below zero");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ns::fuzz::require;
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 4) {
        case 0:
            check_marks(ns::edge::metadata_marks(input));
            return 0;
        case 1:
            if (auto marks = ns::marks_from_text(input)) {
                check_marks(*marks);
                require(ns::marks_from_text(ns::marks_to_text(*marks)) == marks,
                        "marks read back as written");
            }
            return 0;
        case 2:
            if (auto us = ns::audio_duration_us(input)) require(*us >= 0, "a duration is not below zero");
            return 0;
        default:
            break;
    }
    if (!ns::is_valid_utf8(input)) return 0;  // the host's texts arrive as JSON strings: valid UTF-8
    const std::size_t limit = 5 + data[1] % 64;
    const std::size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);
    ns::SentenceCutter cutter(limit);
    cutter.add(input.substr(0, cut));
    auto sentences = cutter.take();
    cutter.add(input.substr(cut));
    for (auto& s : cutter.take()) sentences.push_back(std::move(s));
    for (auto& s : cutter.finish()) sentences.push_back(std::move(s));
    require(cutter.empty(), "nothing left after the end");
    std::string joined;
    for (const auto& s : sentences) {
        require(!s.empty() && s.size() <= limit, "sentence within the limit and not empty");
        require(!space(s.front()) && !space(s.back()), "sentence trimmed");
        require(ns::is_valid_utf8(s), "sentence is well-formed UTF-8");
        joined += s;
    }
    require(without_spaces(joined) == without_spaces(input), "sentences join back to the text");
    return 0;
}
