#pragma once
// What the speech module takes from a speech server, at most, whichever server it is.
#include <cstddef>
#include <string>

#include "link/reply_body.hpp"

namespace ns {

// Synthesised audio becomes a reply ("tts", "ttsGenerate") or a queue entry: past what one reply
// can carry, collection stops at once and nothing is cached.
inline constexpr std::size_t kMaxAudio = ReplyBody::kMaxSize;

inline std::string audio_too_large_text() {
    // Appended rather than "..." + to_string(): g++ 12 warns falsely (-Warray-bounds) on that form.
    std::string text = "Synthesised audio too large for a reply: more than ";
    text += std::to_string(kMaxAudio);
    text += " bytes";
    return text;
}

// What a parsed voice list may cost in memory. A real catalogue costs a few MiB.
inline constexpr std::size_t kMaxVoiceListCost = std::size_t(64) << 20;

}  // namespace ns
