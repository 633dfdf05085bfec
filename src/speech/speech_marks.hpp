#pragma once
// Marks (word and sentence boundaries) as the speech methods store and send them, and how long a
// piece of synthesised audio plays, which is what puts a later piece's marks after the ones
// before it. No I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_feed.hpp"
#include "core/json.hpp"

namespace ns {

// [{"type","text","offset_ms","duration_ms"}, ...]
Json marks_to_json(const std::vector<SpeechMark>& marks);
// Compact and ASCII only (\u escapes): fit for an HTTP header and for the cache's marks files.
std::string marks_to_text(const std::vector<SpeechMark>& marks);
// The same form back; nothing when it is not an array of such objects ("word" or "sentence",
// a string, integers from zero to about 35 years of milliseconds).
std::optional<std::vector<SpeechMark>> marks_from_json(const Json& value);
std::optional<std::vector<SpeechMark>> marks_from_text(std::string_view text);

// How long an encoded file plays, in microseconds: an MP3 stream by its frames' headers (MPEG-1,
// 2 and 2.5, Layers I-III; an ID3v2 tag and a Xing/Info frame skipped), a WAV by its data size
// over its block align. Nothing for other formats or when no frame is found.
std::optional<std::int64_t> audio_duration_us(std::string_view bytes);

// Adds `by_ms` to each mark's offset.
void shift_marks(std::vector<SpeechMark>& marks, std::int64_t by_ms);

// The marks of a synthesis of several pieces on one time line: each piece's marks (offsets from
// its own start) moved past the pieces before it, by how long their audio plays. A piece whose
// format tells no duration (audio_duration_us) moves the later ones by nothing.
class MarkTimeline {
public:
    void add(std::vector<SpeechMark> piece_marks);
    void end_piece(std::string_view piece_audio);
    const std::vector<SpeechMark>& marks() const { return marks_; }

private:
    std::int64_t offset_us_ = 0;
    std::vector<SpeechMark> marks_;
};

}  // namespace ns
