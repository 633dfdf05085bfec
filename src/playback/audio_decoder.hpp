#pragma once
// Decodes a WAV, MP3, FLAC or Ogg Vorbis file into interleaved signed 16-bit PCM at the file's own
// channel count and sample rate, in blocks of at most kDecodeBlockSamples samples, so what a file
// expands to never sits in memory whole. The file is either in memory whole (borrowed) or arrives
// in pieces (feed): WAV (integer and float PCM) and MP3 decode as their bytes come, the other
// formats once their file is whole. Both ways run the same codecs. decode_audio is the whole-file
// convenience. Pure functions of their input; one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ns {

inline constexpr std::size_t kDecodeBlockSamples = 16384;

class AudioDecoder {
public:
    // The whole file: opens it and decodes its first block. Throws Error for empty or undecodable
    // data, or when no sample comes out. The data must stay alive and unchanged while the decoder
    // lives.
    AudioDecoder(const std::uint8_t* data, std::size_t size);
    // A file whose bytes come by feed() and end(). channels() and sample_rate() are 0 until the
    // first samples have been read; undecodable data gives no samples (failure() says why).
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    void feed(const std::uint8_t* data, std::size_t size);  // copies what it cannot use yet
    void end();                                             // no more bytes come

    int channels() const { return channels_; }
    int sample_rate() const { return sample_rate_; }

    // Copies up to `max_samples` next interleaved samples into `out` (a call may end inside a
    // frame; the next one goes on from there) and returns how many. 0 when it needs more bytes
    // (wants_input()) or at the end (finished()). A file cut short or damaged part-way ends after
    // the samples decoded before the damage; never throws.
    std::size_t read(std::int16_t* out, std::size_t max_samples);
    bool wants_input() const { return !finished_ && block_pos_ == block_.size() && wants_input_; }
    bool finished() const { return finished_ && block_pos_ == block_.size(); }
    // Why no sample came out, once finished without any.
    const std::string& failure() const { return failure_; }

    struct Codec;
    struct Input {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t pos = 0;  // what the codec has consumed
        bool ended = false;
    };

private:
    bool step();    // the next block into block_; false when it needs bytes or at the end
    bool choose();  // picks the codec once enough of the file is known
    void refresh_input();

    std::unique_ptr<Codec> codec_;
    bool streaming_ = false;  // the codec consumes its input (so what it consumed can go)
    const std::uint8_t* borrowed_ = nullptr;
    std::string owned_;
    Input in_;
    int channels_ = 0;
    int sample_rate_ = 0;
    bool finished_ = false;
    bool wants_input_ = false;
    bool produced_ = false;
    std::string failure_;
    std::vector<std::int16_t> block_;
    std::size_t block_pos_ = 0;
};

struct DecodedAudio {
    std::vector<std::int16_t> samples;  // interleaved
    int channels = 0;
    int sample_rate = 0;

    std::size_t frames() const {
        return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
    }
    std::size_t byte_size() const { return samples.size() * sizeof(std::int16_t); }
};

// The whole file at once; throws as AudioDecoder's constructor does.
DecodedAudio decode_audio(const std::uint8_t* data, std::size_t size);

template <class Container>
DecodedAudio decode_audio(const Container& c) {
    return decode_audio(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace ns
