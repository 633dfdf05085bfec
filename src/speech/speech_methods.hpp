#pragma once
// Speech's rows of the method table: "voices", "tts", "ttsGenerate", "play" (synthesis through the
// cache) and "playBase64" (audio from the host). Audio to be played goes to `enqueue`.
#include "link/rpc_handler.hpp"
#include "speech/audio_input.hpp"

namespace ns {

class TtsService;

void register_speech_methods(MethodTable& table, TtsService& tts, Enqueue enqueue);

}  // namespace ns
