#pragma once
// The PortAudio implementation of audio_backend.hpp. ALSA and JACK diagnostics are silenced so that
// the console shows only the service's own lines.
//
// Locking. PortAudio's global state (the initialisation count, the host API and device tables that
// the first Pa_Initialize builds, the list of open streams) is not thread-safe, so every call that
// touches it runs under one process-wide mutex: Pa_Initialize and Pa_Terminate, device queries,
// Pa_OpenStream and Pa_CloseStream. Calls on one open stream (start, write, buffer queries, stop)
// touch only that stream, whose own session keeps PortAudio initialised, so they run outside the
// mutex. These are the calls that wait on the device: a playback thread stuck on a stalled output
// (a write that never returns, a stop that waits for the device) holds no lock, and the event loop's
// enumeration never waits behind it. A scan holds the mutex from its Pa_Initialize to its
// Pa_Terminate and waits at most kScanLockWait to get it (another thread's open or close in
// progress, normally milliseconds); past that it fails with PortAudio's "Wait timed out" rather
// than hold up the loop.
//
// Every scan and every playback initialises PortAudio afresh, so each sees the devices and the ALSA
// configuration of its moment; ALSA's plugin modules, once loaded, stay loaded for the process's life.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "playback/audio_backend.hpp"

namespace ns {

std::mutex& portaudio_mutex();

inline constexpr std::chrono::seconds kScanLockWait{2};

// Pa_Initialize for the object's life, Pa_Terminate after. Throws Error with PortAudio's text.
class PortAudioSession {
public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

class PortAudioDeviceSource : public DeviceSource {
public:
    std::unique_ptr<DeviceScan> scan() override;
};

class PortAudioOutput : public AudioOutput {
public:
    std::unique_ptr<OutputStream> open(int channels, int sample_rate, std::optional<int> device) override;
    std::shared_ptr<void> prepare() override;  // a PortAudioSession
};

#if defined(_WIN32)
// The name of the host API a stream of PortAudioOutput plays through ("Windows WASAPI", "MME"),
// empty for any other stream. The default output is WASAPI's where it opens, else MME's.
std::string output_host_api(const OutputStream& stream);
#endif

}  // namespace ns
