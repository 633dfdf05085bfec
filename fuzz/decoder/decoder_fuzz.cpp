// libFuzzer target: any bytes given to the decoder either decode or throw ns::Error, and the same
// bytes arriving in pieces give the same samples (none where the whole file throws).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/errors.hpp"
#include "playback/audio_decoder.hpp"

// libsndfile 1.2.0 leaks libvorbis's header state when an Ogg file ends inside its headers.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::int16_t> whole;
    try {
        const ns::DecodedAudio out = ns::decode_audio(data, size);
        if (out.channels <= 0 || out.sample_rate <= 0 || out.samples.empty() ||
            out.samples.size() % static_cast<std::size_t>(out.channels) != 0)
            __builtin_trap();
        whole = out.samples;
    } catch (const ns::Error&) {
    }
    // Pieces of 1 to 4096 bytes, their sizes drawn from the data itself.
    ns::AudioDecoder fed;
    std::vector<std::int16_t> got, buf(1000);
    std::size_t at = 0, turns = 0;
    while (!fed.finished()) {
        if (++turns > 100'000'000) __builtin_trap();  // never hangs
        const std::size_t n = fed.read(buf.data(), buf.size());
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0) continue;
        if (at == size) {
            fed.end();
            continue;
        }
        const std::size_t piece = 1 + (size > 0 ? (data[at % size] * 17u + at) % 4096 : 0);
        const std::size_t k = piece < size - at ? piece : size - at;
        fed.feed(data + at, k);
        at += k;
    }
    if (got != whole) __builtin_trap();
    return 0;
}
