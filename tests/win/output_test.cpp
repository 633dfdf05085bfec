// The playback output of the Windows build under Wine, with Wine's PulseAudio driver playing to
// a null sink (tests/win/with-sink): which host API a stream plays through (the default output on
// WASAPI at the rates and channel counts entries come in, a device chosen by its index on its own
// host API), how much a WASAPI stream holds, that what is written to it is heard whole, and that
// a stream stopped part way does not play what its buffer held.
//
// Usage: tests/win/with-sink WINE_PREFIX win_output_tests.exe
#include <portaudio.h>

#include <cmath>
#include <cstdlib>

#include "check.hpp"
#include "host_session.hpp"
#include "playback/portaudio_output.hpp"

namespace {

using namespace ns;
using namespace ns::wintest;

// The index of the sink's device on the host API of this type, or nothing.
std::optional<int> sink_device(PaHostApiTypeId type) {
    PortAudioSession session;
    std::lock_guard lock(portaudio_mutex());
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(type);
    for (PaDeviceIndex i = 0; api >= 0 && i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->hostApi == api && info->maxOutputChannels > 0 &&
            std::string(info->name) == kSinkDeviceName)
            return i;
    }
    return std::nullopt;
}

// Interleaved 16-bit PCM of a 440 Hz tone at half scale after 0.1 s of silence: the sound server
// loses a few milliseconds at the start of a stream, which the silence absorbs.
std::vector<std::int16_t> tone(double seconds, int rate, int channels) {
    const auto lead = static_cast<std::size_t>(0.1 * rate);
    std::vector<std::int16_t> pcm(lead * channels);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm.push_back(static_cast<std::int16_t>(
                std::lround(16384 * std::sin(2 * 3.14159265358979 * 440 * i / rate))));
    return pcm;
}

// Seconds of sound in the recording after `from`: first to last sample above the noise floor.
double heard(const Recording& rec, std::size_t from) {
    Sleep(400);  // the recorder's own delay
    const auto s = rec.samples(from);
    std::ptrdiff_t first = -1, last = -1;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 300) {
            if (first < 0) first = static_cast<std::ptrdiff_t>(i);
            last = static_cast<std::ptrdiff_t>(i);
        }
    return first < 0 ? 0.0 : double(last - first + 1) / Recording::kRate;
}

}  // namespace

int main() {
    Checks t("output_test");
    const char* path = std::getenv("NS_TEST_RECORDING");
    if (!path || !*path) {
        std::printf("NS_TEST_RECORDING is not set: run through tests/win/with-sink\n");
        return 1;
    }
    const Recording rec(path);
    t.check(rec.ok(), "the recording opens");
    const auto mme = sink_device(paMME), wasapi = sink_device(paWASAPI);
    t.check(mme.has_value() && wasapi.has_value(),
            "the sink is listed on MME and on WASAPI (Wine's PulseAudio driver)");

    t.group("the host API a stream plays through, and what is written to it heard whole");
    struct Case {
        const char* what;
        int channels;
        int rate;
        bool chosen;
        std::optional<int> device;
        const char* host_api;
    };
    const Case cases[] = {
        {"default output, mono 24 kHz (the online voices)", 1, 24000, false, std::nullopt, "Windows WASAPI"},
        {"default output, mono 22.05 kHz (the offline voices)", 1, 22050, false, std::nullopt,
         "Windows WASAPI"},
        {"default output, stereo 44.1 kHz", 2, 44100, false, std::nullopt, "Windows WASAPI"},
        {"default output, stereo 48 kHz (the engine's own format)", 2, 48000, false, std::nullopt,
         "Windows WASAPI"},
        {"default output, mono 8 kHz", 1, 8000, false, std::nullopt, "Windows WASAPI"},
        {"the sink's MME device chosen", 1, 24000, true, mme, "MME"},
        {"the sink's WASAPI device chosen", 2, 22050, true, wasapi, "Windows WASAPI"},
    };
    PortAudioOutput output;
    for (const Case& c : cases) {
        if (c.chosen && !c.device) continue;  // the sink is not listed there: failed above
        try {
            const std::size_t from = rec.position();
            auto stream = output.open(c.channels, c.rate, c.device);
            t.equal(output_host_api(*stream), c.host_api, std::string(c.what) + ": host API");
            const auto pcm = tone(0.4, c.rate, c.channels);
            stream->write(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2);
            // What a pause still plays: the buffer, full once the write returns. MME's holds
            // about 130 ms and does not say (0).
            if (c.host_api == std::string("Windows WASAPI")) {
                const double held = double(stream->held_frames()) / c.rate;
                t.check(
                    held > 0.02 && held <= 0.05,
                    std::string(c.what) + ": the buffer holds at most 50 ms: " + std::to_string(held) + " s");
            }
            const std::atomic<bool> stop{false};
            stream->finish(stop);
            stream.reset();
            const double seconds = heard(rec, from);
            t.check(seconds > 0.38 && seconds < 0.42,
                    std::string(c.what) + ": 0.4 s heard whole, once: " + std::to_string(seconds) + " s");
        } catch (const std::exception& e) {
            t.check(false, std::string(c.what) + ": " + e.what());
        }
    }

    t.group("a stream stopped part way: what its buffer held is not heard");
    // The write returns once the last of the tone is in the buffer; stopped then, none of that
    // buffer plays (MME's own stop would play out its ~130 ms).
    const std::pair<std::optional<int>, double> stopped[] = {{mme, 0.55}, {wasapi, 0.59}};
    for (const auto& [device, at_most] : stopped) {
        if (!device) continue;
        try {
            const std::size_t from = rec.position();
            auto stream = output.open(1, 24000, device);
            const std::string api = output_host_api(*stream);
            const auto pcm = tone(0.6, 24000, 1);
            stream->write(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2);
            const std::atomic<bool> stop{true};
            stream->finish(stop);
            stream.reset();
            const double seconds = heard(rec, from);
            t.check(seconds > 0.3 && seconds < at_most, api + ": of 0.6 s, " + std::to_string(seconds) +
                                                            " s heard (at most " + std::to_string(at_most) +
                                                            ")");
        } catch (const std::exception& e) {
            t.check(false, e.what());
        }
    }
    return t.finish();
}
