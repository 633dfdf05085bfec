#pragma once
// Decodes a complete in-memory WAV, MP3, FLAC or Ogg Vorbis file into interleaved signed 16-bit PCM
// at the file's own channel count and sample rate. Pure function of its input; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns {

struct DecodedAudio {
    std::vector<std::int16_t> samples;  // interleaved
    int channels = 0;
    int sample_rate = 0;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    std::size_t byte_size() const { return samples.size() * sizeof(std::int16_t); }
};

// Throws Error for empty or undecodable data, or when no sample comes out. A file cut short keeps
// the samples decoded before the cut.
DecodedAudio decode_audio(const std::uint8_t* data, std::size_t size);

template <class Container>
DecodedAudio decode_audio(const Container& c) {
    return decode_audio(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

}  // namespace ns
