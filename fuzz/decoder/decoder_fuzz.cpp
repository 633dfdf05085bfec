// libFuzzer target: any bytes given to the decoder either decode or throw ns::Error.
#include <cstddef>
#include <cstdint>

#include "core/errors.hpp"
#include "playback/audio_decoder.hpp"

// libsndfile 1.2.0 leaks libvorbis's header state when an Ogg file ends inside its headers.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const ns::DecodedAudio out = ns::decode_audio(data, size);
        if (out.channels <= 0 || out.sample_rate <= 0 || out.samples.empty() ||
            out.samples.size() % static_cast<std::size_t>(out.channels) != 0)
            __builtin_trap();
    } catch (const ns::Error&) {
    }
    return 0;
}
