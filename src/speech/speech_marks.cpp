/*
 * Reads and writes speech marks as JSON, lays the marks of successive audio pieces on one time
 * line, and works out how long a piece of WAV or MP3 audio plays from its headers, without
 * decoding it. Marks from outside pass through marks_from_text and marks_from_json, which accept a
 * list whole or not at all. MarkTimeline keeps the running offset: add shifts a piece's marks by
 * it, and end_piece then moves it on by audio_duration_us, so a piece's marks must be added before
 * it is ended.
 */
#include "speech/speech_marks.hpp"

#include <array>

namespace ns {

namespace {

// Far past any audio an entry may hold, and far from the type's end: a later piece's offset and
// the player's time added to it cannot overflow.
constexpr std::int64_t kMaxMarkMs = std::int64_t(1) << 40;

}  // namespace

Json marks_to_json(const std::vector<SpeechMark>& marks) {
    Json out = Json::array();
    for (const auto& m : marks) {
        Json o = Json::object();
        o["type"] = m.type;
        o["text"] = m.text;
        o["offset_ms"] = m.offset_ms;
        o["duration_ms"] = m.duration_ms;
        out.push_back(std::move(o));
    }
    return out;
}

std::string marks_to_text(const std::vector<SpeechMark>& marks) {
    return marks_to_json(marks).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<std::vector<SpeechMark>> marks_from_json(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<SpeechMark> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        if (!e.is_object()) return std::nullopt;
        const auto type = e.find("type"), text = e.find("text"), offset = e.find("offset_ms"),
                   duration = e.find("duration_ms");
        if (type == e.end() || text == e.end() || offset == e.end() || duration == e.end())
            return std::nullopt;
        if (!type->is_string() || !text->is_string() || !offset->is_number_integer() ||
            !duration->is_number_integer())
            return std::nullopt;
        // An unsigned number past the signed range turns negative here, and the range test below
        // rejects it.
        SpeechMark m{type->get<std::string>(), text->get<std::string>(), offset->get<std::int64_t>(),
                     duration->get<std::int64_t>()};
        if ((m.type != "word" && m.type != "sentence") || m.offset_ms < 0 || m.duration_ms < 0 ||
            m.offset_ms > kMaxMarkMs || m.duration_ms > kMaxMarkMs)
            return std::nullopt;
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::vector<SpeechMark>> marks_from_text(std::string_view text) {
    // A mark costs a few hundred bytes parsed; the bound keeps a hostile header or file small.
    bool too_costly = false;
    const auto parsed = parse_json(text, 64 * text.size() + 4096, &too_costly);
    if (!parsed) return std::nullopt;
    return marks_from_json(*parsed);
}

void shift_marks(std::vector<SpeechMark>& marks, std::int64_t by_ms) {
    for (auto& m : marks) m.offset_ms += by_ms;
}

void MarkTimeline::add(std::vector<SpeechMark> piece_marks) {
    // Rounded to the nearest millisecond only here; the total stays in microseconds so that
    // rounding errors do not add up over the pieces. 1499600 gives 1500.
    shift_marks(piece_marks, (offset_us_ + 500) / 1000);
    marks_.insert(marks_.end(), std::make_move_iterator(piece_marks.begin()),
                  std::make_move_iterator(piece_marks.end()));
}

void MarkTimeline::end_piece(std::string_view piece_audio) {
    // A piece whose length cannot be read counts as zero, so the next one's marks start at the
    // same offset.
    offset_us_ += audio_duration_us(piece_audio).value_or(0);
}

namespace {

// Little-endian, read from the highest byte down: the bytes 44 AC give 0xAC44, which is 44100. The
// caller makes sure that the n bytes, at most four, are there.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::optional<std::int64_t> wav_duration_us(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    std::uint32_t rate = 0, align = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string_view id = b.substr(at, 4);
        // 64 bits wide, so that adding the padding byte below cannot wrap for 0xFFFFFFFF.
        const std::uint64_t size = le(b, at + 4, 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            rate = le(b, body + 4, 4);
            align = le(b, body + 12, 2);
        } else if (id == "data") {
            if (rate == 0 || align == 0) return std::nullopt;
            // A streamed WAV gives its data size as unknown (0 or 0xFFFFFFFF): what is there counts.
            const std::uint64_t there = b.size() - body;
            const std::uint64_t data = size == 0 || size > there ? there : size;
            // Whole sample frames only, multiplied before dividing by the rate: 48000 bytes with
            // align 2 and rate 24000 are 24000 frames, 1000000 microseconds.
            return static_cast<std::int64_t>(data / align * 1000000 / rate);
        }
        // Chunks are padded to an even length, so a size of 5 advances by 6. The cap keeps a huge
        // size from overflowing `at` and still ends the loop.
        at = body + static_cast<std::size_t>(std::min<std::uint64_t>(size + (size & 1), b.size()));
    }
    return std::nullopt;
}

struct FrameHeader {
    std::size_t length = 0;
    std::uint32_t samples = 0, rate = 0;
    std::size_t side_info = 0;  // Layer III side information after the header (no CRC)
};

std::optional<FrameHeader> frame_at(std::string_view b, std::size_t at) {
    if (at + 4 > b.size()) return std::nullopt;
    const auto h1 = static_cast<unsigned char>(b[at]), h2 = static_cast<unsigned char>(b[at + 1]),
               h3 = static_cast<unsigned char>(b[at + 2]), h4 = static_cast<unsigned char>(b[at + 3]);
    if (h1 != 0xFF || (h2 & 0xE0) != 0xE0) return std::nullopt;
    const int version = (h2 >> 3) & 3;      // 0: 2.5, 2: 2, 3: 1
    const int layer = 4 - ((h2 >> 1) & 3);  // 1..3; 4 is reserved
    const int bitrate_index = h3 >> 4, rate_index = (h3 >> 2) & 3, padding = (h3 >> 1) & 1;
    // Reserved values, and bitrate index 0, which gives no bitrate to compute a length from.
    // Refusing them also keeps the table lookups below in range.
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    static constexpr std::array<std::array<int, 15>, 5> kKbps = {{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2/2.5, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2/2.5, II and III
    }};
    static constexpr std::array<std::uint32_t, 3> kRates = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const std::uint32_t bitrate =
        static_cast<std::uint32_t>(
            kKbps[static_cast<std::size_t>(table)][static_cast<std::size_t>(bitrate_index)]) *
        1000;
    const std::uint32_t rate = kRates[static_cast<std::size_t>(rate_index)] >> (mpeg1          ? 0
                                                                                : version == 2 ? 1
                                                                                               : 2);
    FrameHeader f;
    f.rate = rate;
    if (layer == 1) {
        f.samples = 384;
        f.length = (12 * bitrate / rate + static_cast<std::uint32_t>(padding)) * 4;
    } else {
        f.samples = layer == 3 && !mpeg1 ? 576 : 1152;
        // For MPEG-1 Layer III at 128 kbit/s and 44100 Hz, 144 * 128000 / 44100 gives 417 bytes,
        // or 418 with padding.
        f.length = f.samples / 8 * bitrate / rate + static_cast<std::uint32_t>(padding);
    }
    const bool mono = (h4 >> 6) == 3;
    if (layer == 3) f.side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    if ((h2 & 1) == 0) f.side_info += 2;  // a CRC follows the header
    return f;
}

std::optional<std::int64_t> mp3_duration_us(std::string_view b) {
    std::size_t at = 0;
    if (b.size() >= 10 && b.substr(0, 3) == "ID3") {
        const auto s = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(b[i]) & 0x7F);
        };
        // The tag size holds seven bits per byte and leaves out the ten-byte header and the
        // optional footer: size bytes 0, 0, 2, 1 mean 257, so the search starts at 267.
        at = 10 + (s(6) << 21 | s(7) << 14 | s(8) << 7 | s(9)) + ((b[5] & 0x10) ? 10 : 0);
    }
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;
    bool first = true;
    while (at + 4 <= b.size()) {
        const auto f = frame_at(b, at);
        // Where no frame starts (junk, a frame cut short before it), look for the next one; a
        // frame counts only when it starts where the one before it ended or at a new sync.
        if (!f || f->length < 4) {
            ++at;
            continue;
        }
        if (rate == 0) rate = f->rate;
        // An encoder's Xing/Info frame holds no audio that a decoder plays.
        const std::size_t tag = at + 4 + f->side_info;
        // Only the first frame found can be one; in a later frame the same four bytes would be
        // audio data.
        const bool info =
            first && tag + 4 <= b.size() && (b.substr(tag, 4) == "Xing" || b.substr(tag, 4) == "Info");
        first = false;
        // One rate divides the whole sum, so frames with another rate are stepped over uncounted.
        if (f->rate == rate && !info) samples += f->samples;
        // Only the header has to be there: a last frame cut short still counts in full.
        at += f->length;
    }
    if (rate == 0) return std::nullopt;
    return static_cast<std::int64_t>(samples * 1000000 / rate);
}

}  // namespace

std::optional<std::int64_t> audio_duration_us(std::string_view bytes) {
    // Anything not starting with RIFF is searched for MP3 frames; empty input gives nothing.
    if (bytes.substr(0, 4) == "RIFF") return wav_duration_us(bytes);
    return mp3_duration_us(bytes);
}

}  // namespace ns
