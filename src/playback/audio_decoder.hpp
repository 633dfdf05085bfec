#pragma once
// Decodes an in-memory WAV, MP3, FLAC or Ogg Vorbis file into interleaved signed 16-bit PCM at the
// file's own channel count and sample rate. AudioDecoder decodes progressively, holding one block
// of at most kDecodeBlockSamples samples, so what a file expands to never sits in memory whole;
// decode_audio is the whole-file convenience over it. Pure functions of their input; any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ns {

inline constexpr std::size_t kDecodeBlockSamples = 16384;

class AudioDecoder {
public:
    // Opens the data and decodes its first block. Throws Error for empty or undecodable data, or
    // when no sample comes out. The data must stay alive and unchanged while the decoder lives.
    AudioDecoder(const std::uint8_t* data, std::size_t size);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    int channels() const { return channels_; }
    int sample_rate() const { return sample_rate_; }

    // Copies up to `max_samples` next interleaved samples into `out` (a call may end inside a
    // frame; the next one goes on from there) and returns how many. 0 at the end. A file cut short
    // or damaged part-way ends after the samples decoded before the damage; never throws.
    std::size_t read(std::int16_t* out, std::size_t max_samples);

    struct Codec;

private:
    std::unique_ptr<Codec> codec_;
    int channels_ = 0;
    int sample_rate_ = 0;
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
