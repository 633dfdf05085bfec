#include "playback/portaudio_output.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <link.h>
#endif
#include <portaudio.h>
#if defined(_WIN32)
#include <pa_win_wasapi.h>
#endif

#include "core/errors.hpp"

namespace ns {

namespace {

constexpr unsigned long kFramesPerBuffer = 1024;
#if defined(_WIN32)
// A WASAPI stream's buffer, sized in time: from 1024 frames per buffer PortAudio would make it
// 2048 frames (85 ms at 24 kHz, 256 ms at 8 kHz), and a pause plays out what the buffer holds.
// 40 ms still leaves room for a late write of the player's 20 ms pieces.
constexpr double kWasapiBufferSeconds = 0.04;
#endif

// ALSA and JACK print to the console while PortAudio probes them; the console is the host's.
#if defined(_WIN32)
void silence_audio_libraries() {}
#else
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void silence_audio_libraries() {
    // The handlers are process-wide and both scans and sessions come through here, so they are set
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(quiet_alsa);
        jack_set_error_function(quiet_jack);
        jack_set_info_function(quiet_jack);
    });
}
#endif

[[noreturn]] void fail(PaError err) { throw Error(Pa_GetErrorText(err)); }

// Every Pa_Initialize makes ALSA load its plugin modules (pulse, jack, a52 with libavcodec, ...) and
// every Pa_Terminate unload them. Their constructors' allocations are never given back (about 12 KB
// each time, so every scan and every entry grew the process), and loading them again cost half of
// each initialisation. A reference of our own, marked NODELETE, keeps each module and what it pulled
// in resident: its constructors run once per process. The configuration is still read afresh each
// time, so a device that appears later is still seen. Caller holds portaudio_mutex().
#if defined(_WIN32)
void keep_alsa_modules_loaded() {}
#else
void keep_alsa_modules_loaded() {
    static std::set<std::string> kept;
    std::vector<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const char* path = info->dlpi_name;
            const char* slash = path ? std::strrchr(path, '/') : nullptr;
            const char* base = slash ? slash + 1 : path;
            if (base && std::strncmp(base, "libasound_module_", 17) == 0)
                static_cast<std::vector<std::string>*>(out)->push_back(path);
            return 0;
        },
        &found);
    // dlopen outside the walk: the walk holds the loader's lock.
    for (const std::string& path : found) {
        if (kept.count(path)) continue;
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) kept.insert(path);  // never closed
    }
}
#endif

// Caller holds portaudio_mutex().
void initialise_locked() {
    silence_audio_libraries();
    const PaError err = Pa_Initialize();
    if (err != paNoError) fail(err);
    keep_alsa_modules_loaded();
}

// Caller holds portaudio_mutex().
PaStream* open_device_locked(int channels, int sample_rate, PaDeviceIndex index) {
    if (index == paNoDevice) fail(paInvalidDevice);
    if (index < 0 || index >= Pa_GetDeviceCount()) fail(paInvalidDevice);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) fail(paInvalidDevice);
    PaStreamParameters out{};
    out.device = index;
    out.channelCount = channels;
    out.sampleFormat = paInt16;
    out.suggestedLatency = info->defaultLowOutputLatency;
    unsigned long frames_per_buffer = kFramesPerBuffer;
#if defined(_WIN32)
    // WASAPI's shared mode takes only the engine's own format: Windows converts the entry's rate
    // and channels (a 24 kHz voice on a 48 kHz device) rather than the stream being refused.
    PaWasapiStreamInfo shared{};
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    if (api && api->type == paWASAPI) {
        shared.size = sizeof shared;
        shared.hostApiType = paWASAPI;
        shared.version = 1;
        shared.flags = paWinWasapiAutoConvert;
        out.hostApiSpecificStreamInfo = &shared;
        frames_per_buffer = paFramesPerBufferUnspecified;
        out.suggestedLatency = kWasapiBufferSeconds;
    }
#endif
    PaStream* s = nullptr;
    const PaError err =
        Pa_OpenStream(&s, nullptr, &out, sample_rate, frames_per_buffer, paNoFlag, nullptr, nullptr);
    keep_alsa_modules_loaded();  // a device's own plugin may load only now
    if (err != paNoError) fail(err);
    return s;
}

#if defined(_WIN32)
// PortAudio's default output is MME's, whose buffers keep sound going about 200 ms after a stop
// (and as long again between entries); WASAPI's shared mode stops at once. So an entry with no
// device chosen plays on WASAPI's default output, and on MME's only when WASAPI has none or
// refuses the stream. Caller holds portaudio_mutex().
PaStream* open_default_locked(int channels, int sample_rate) {
    const PaHostApiIndex wasapi = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    const PaHostApiInfo* api = wasapi >= 0 ? Pa_GetHostApiInfo(wasapi) : nullptr;
    if (api && api->defaultOutputDevice != paNoDevice) {
        try {
            return open_device_locked(channels, sample_rate, api->defaultOutputDevice);
        } catch (const Error&) {
        }
    }
    return open_device_locked(channels, sample_rate, Pa_GetDefaultOutputDevice());
}
#else
PaStream* open_default_locked(int channels, int sample_rate) {
    return open_device_locked(channels, sample_rate, Pa_GetDefaultOutputDevice());
}
#endif

// Caller holds portaudio_mutex().
PaStream* open_locked(int channels, int sample_rate, std::optional<int> device) {
    return device ? open_device_locked(channels, sample_rate, *device)
                  : open_default_locked(channels, sample_rate);
}

// The mutex within `limit`, or not owned. It polls: such waits are rare and short, and a timed
// lock (pthread_mutex_clocklock) is invisible to ThreadSanitizer.
std::unique_lock<std::mutex> lock_within(std::mutex& m, std::chrono::steady_clock::duration limit) {
    // A free mutex is taken at once, without sleeping. The lock may come back unowned after the
    // limit, so the caller must test owns_lock().
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    return lock;
}

// Holds the mutex for its whole life: one consistent view of the devices.
class PortAudioScan : public DeviceScan {
public:
    PortAudioScan() : lock_(lock_within(portaudio_mutex(), kScanLockWait)) {
        if (!lock_.owns_lock()) fail(paTimedOut);
        initialise_locked();
    }

    // The body runs before lock_ is destroyed, so Pa_Terminate is still under the mutex.
    ~PortAudioScan() override { Pa_Terminate(); }

    int device_count() override {
        const PaDeviceIndex n = Pa_GetDeviceCount();
        if (n < 0) fail(n);
        return n;
    }

    DeviceInfo device_info(int index) override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info) fail(paInvalidDevice);
        return DeviceInfo{index, info->name ? info->name : "", info->hostApi, Json(info->maxOutputChannels)};
    }

    bool test_open(int index) override {
        try {
            // This object already holds the mutex; taking it again on the same thread would
            // deadlock.
            PaStream* s = open_locked(1, 8000, index);
            return Pa_CloseStream(s) == paNoError;
        } catch (const Error&) {
            return false;
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Start, write, buffer queries and stop act on this stream alone and run unlocked (see the header).
class PortAudioStream : public OutputStream {
public:
    PortAudioStream(int channels, int sample_rate, std::optional<int> device)
        : frame_bytes_(static_cast<std::size_t>(channels) * 2), sample_rate_(sample_rate) {
        {
            // The lock ends with this block, before Pa_StartStream, which may wait on the device,
            // and before close(), which takes the mutex itself.
            std::lock_guard lock(portaudio_mutex());
            stream_ = open_locked(channels, sample_rate, device);
        }
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError) {
            // A throwing constructor skips the destructor, so the opened stream has to be closed
            // here.
            close();
            fail(err);
        }
        // Read before anything is written, so it is the room in an empty buffer; finish compares
        // against it.
        initial_available_ = Pa_GetStreamWriteAvailable(stream_);
    }

    ~PortAudioStream() override { close(); }

#if defined(_WIN32)
    PaStream* handle() const { return stream_; }
#endif

    void write(const std::uint8_t* data, std::size_t size) override {
        // Completes a frame begun by an earlier call. A stereo frame is 4 bytes: a 10-byte write
        // sends 2 frames and carries 2 bytes; a 5-byte write after it uses 2 to fill that frame
        // and carries 3.
        if (!carry_.empty()) {
            const std::size_t take = std::min(frame_bytes_ - carry_.size(), size);
            carry_.insert(carry_.end(), data, data + take);
            data += take;
            size -= take;
            if (carry_.size() < frame_bytes_) return;
            write_frames(carry_.data(), 1);
            carry_.clear();
        }
        const std::size_t frames = size / frame_bytes_;
        if (frames > 0) write_frames(data, frames);
        carry_.assign(data + frames * frame_bytes_, data + size);
    }

    // ALSA's Pa_StopStream discards what is still buffered, so wait for the buffer to drain first.
    void finish(const std::atomic<bool>& stop) override {
        // Stopping a stopped stream is an error to PortAudio; for us it is done already.
        if (Pa_IsStreamStopped(stream_) == 1) return;
        using clock = std::chrono::steady_clock;
        double latency = 0;
        if (const PaStreamInfo* si = Pa_GetStreamInfo(stream_)) latency = si->outputLatency;
        const auto bound = std::chrono::duration<double>(
            latency + static_cast<double>(kFramesPerBuffer) / sample_rate_ + 0.1);
        const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(bound);
        while (initial_available_ > 0 && !stop.load() && clock::now() < deadline) {
            const long avail = Pa_GetStreamWriteAvailable(stream_);
            if (avail < 0 || avail >= initial_available_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
#if defined(_WIN32)
        // MME's stop plays out every buffer it holds (about 130 ms); a stopped entry's are thrown away.
        const PaError err = stop.load() ? Pa_AbortStream(stream_) : Pa_StopStream(stream_);
#else
        const PaError err = Pa_StopStream(stream_);
#endif
        if (err != paNoError) fail(err);
    }

    void restart() override {
        if (Pa_IsStreamStopped(stream_) != 1) return;
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError) fail(err);
        initial_available_ = Pa_GetStreamWriteAvailable(stream_);
    }

    // What the buffer holds: the room it had when started, less the room it has now.
    std::size_t held_frames() override {
        if (initial_available_ <= 0 || Pa_IsStreamActive(stream_) != 1) return 0;
        const long avail = Pa_GetStreamWriteAvailable(stream_);
        return avail >= 0 && avail < initial_available_ ? static_cast<std::size_t>(initial_available_ - avail)
                                                        : 0;
    }

private:
    void write_frames(const std::uint8_t* data, std::size_t frames) {
        const PaError err = Pa_WriteStream(stream_, data, static_cast<unsigned long>(frames));
        // An underflow reports a gap in the output, not a refusal of this data, so playback goes
        // on.
        if (err != paNoError && err != paOutputUnderflowed) fail(err);
    }

    void close() {
        if (!stream_) return;
        std::lock_guard lock(portaudio_mutex());
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

    PortAudioSession session_;  // outlives the stream: declared first, destroyed last
    PaStream* stream_ = nullptr;
    std::size_t frame_bytes_;
    int sample_rate_;
    long initial_available_ = 0;
    std::vector<std::uint8_t> carry_;
};

}  // namespace

std::mutex& portaudio_mutex() {
    static std::mutex m;
    return m;
}

PortAudioSession::PortAudioSession() {
    std::lock_guard lock(portaudio_mutex());
    initialise_locked();
}

PortAudioSession::~PortAudioSession() {
    std::lock_guard lock(portaudio_mutex());
    Pa_Terminate();
}

std::shared_ptr<void> PortAudioOutput::prepare() { return std::make_shared<PortAudioSession>(); }

std::unique_ptr<DeviceScan> PortAudioDeviceSource::scan() { return std::make_unique<PortAudioScan>(); }

std::unique_ptr<OutputStream> PortAudioOutput::open(int channels, int sample_rate,
                                                    std::optional<int> device) {
    return std::make_unique<PortAudioStream>(channels, sample_rate, device);
}

#if defined(_WIN32)
std::string output_host_api(const OutputStream& stream) {
    const auto* s = dynamic_cast<const PortAudioStream*>(&stream);
    if (!s) return {};
    std::lock_guard lock(portaudio_mutex());
    const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(Pa_GetStreamHostApiType(s->handle()));
    const PaHostApiInfo* api = index >= 0 ? Pa_GetHostApiInfo(index) : nullptr;
    return api && api->name ? api->name : "";
}
#endif

}  // namespace ns
