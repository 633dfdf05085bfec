#pragma once
// What the player needs from an audio system: device enumeration with test opens, and blocking
// output streams of signed 16-bit PCM. PortAudio implements it (portaudio_output.hpp); tests use fakes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace ns {

struct DeviceInfo {
    int index = 0;
    std::string name;
    int host_api = 0;
    // As the system reports it: normally a number, but text or nothing must be tolerated.
    Json max_output_channels;
};

// One view of the devices, valid while the object lives: indices refer to this view. Event-loop
// thread. Failures of the audio system throw Error with its own text.
class DeviceScan {
public:
    virtual ~DeviceScan() = default;
    virtual int device_count() = 0;
    virtual DeviceInfo device_info(int index) = 0;
    // Opens (without starting) and closes a 1-channel 8000 Hz 16-bit stream of 1024 frames per buffer.
    virtual bool test_open(int index) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual std::unique_ptr<DeviceScan> scan() = 0;
};

// Owned and used by one playback thread from open to destruction (which closes it).
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Blocks until the device has taken the bytes; any length, partial frames are carried over.
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    // Lets the audio already written play out (returns early once `stop` is set), then stops.
    virtual void finish(const std::atomic<bool>& stop) = 0;
    // Starts a stream that finish() stopped again: the next write is the next sound heard.
    virtual void restart() {}
    // Frames written that the device has not played yet (0 when it cannot tell, or stopped).
    virtual std::size_t held_frames() { return 0; }
};

// Thread-safe: every playback thread opens its own stream.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Started stream of interleaved signed 16-bit PCM, 1024 frames per buffer, on `device` or on
    // the system's default output device. Throws Error when it cannot be opened.
    virtual std::unique_ptr<OutputStream> open(int channels, int sample_rate, std::optional<int> device) = 0;
    // Held by an entry from its start, so that what an open needs first (the audio system's
    // initialisation) happens while the entry's first audio is still on its way.
    virtual std::shared_ptr<void> prepare() { return nullptr; }
};

}  // namespace ns
