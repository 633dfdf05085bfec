#pragma once
// The PortAudio implementation of audio_backend.hpp. Every PortAudio call but stream writes runs
// under one process-wide mutex: PortAudio's initialisation counting is not thread-safe, and the event
// loop enumerates while playback threads open and close streams. ALSA and JACK diagnostics are
// silenced so that the console shows only the service's own lines.
#include <memory>
#include <mutex>

#include "playback/audio_backend.hpp"

namespace ns {

std::mutex& portaudio_mutex();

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
};

}  // namespace ns
