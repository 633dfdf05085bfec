#pragma once
// Fixtures shared by the playback tests and benchmarks: a FLAC bomb of silence, and the process's
// peak memory.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/bytes.hpp"

namespace pbtest {

// A FLAC file of silence made frame by frame: every subframe is CONSTANT 0, so an hour of 8-channel
// 192 kHz audio (11 GB of PCM) takes well under a megabyte. Blocks of 32768 frames, 16 bits.
inline ns::Bytes silent_flac(std::uint32_t blocks, int channels, int rate) {
    constexpr std::uint32_t kBlock = 32768;
    auto crc8 = [](const std::uint8_t* p, std::size_t n) {
        std::uint8_t c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        }
        return c;
    };
    auto crc16 = [](const std::uint8_t* p, std::size_t n) {
        std::uint16_t c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= static_cast<std::uint16_t>(p[i] << 8);
            for (int k = 0; k < 8; ++k)
                c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        }
        return c;
    };
    ns::Bytes b{'f', 'L', 'a', 'C', 0x80, 0, 0, 34};                // the last metadata block: STREAMINFO
    b.insert(b.end(), {0x80, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0});  // block sizes; frame sizes unknown
    const std::uint64_t total = std::uint64_t(blocks) * kBlock;
    const std::uint64_t packed =
        (std::uint64_t(rate) << 44) | (std::uint64_t(channels - 1) << 41) | (std::uint64_t(15) << 36) | total;
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
    b.insert(b.end(), 16, 0);  // no MD5
    for (std::uint32_t n = 0; n < blocks; ++n) {
        const std::size_t start = b.size();
        // Sync, fixed block size; 32768 frames, rate from STREAMINFO; independent channels, 16 bits.
        b.insert(b.end(), {0xFF, 0xF8, 0xF0, static_cast<std::uint8_t>(((channels - 1) << 4) | 0x08)});
        if (n < 0x80) {
            b.push_back(static_cast<std::uint8_t>(n));
        } else if (n < 0x800) {
            b.insert(b.end(), {static_cast<std::uint8_t>(0xC0 | (n >> 6)),
                               static_cast<std::uint8_t>(0x80 | (n & 0x3F))});
        } else {
            b.insert(b.end(), {static_cast<std::uint8_t>(0xE0 | (n >> 12)),
                               static_cast<std::uint8_t>(0x80 | ((n >> 6) & 0x3F)),
                               static_cast<std::uint8_t>(0x80 | (n & 0x3F))});
        }
        b.push_back(crc8(b.data() + start, b.size() - start));
        for (int c = 0; c < channels; ++c) b.insert(b.end(), {0x00, 0x00, 0x00});  // CONSTANT 0
        const std::uint16_t crc = crc16(b.data() + start, b.size() - start);
        b.insert(b.end(), {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    }
    return b;
}

// Peak resident memory since the last reset_peak_memory(), in bytes (from /proc/self/status).
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline std::size_t peak_memory() {
    std::ifstream in("/proc/self/status");
    std::string key;
    std::size_t kb = 0;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> kb;
            break;
        }
    }
    return kb * 1024;
}

}  // namespace pbtest
