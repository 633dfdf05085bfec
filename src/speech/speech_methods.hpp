#pragma once
// Speech's rows of the method table: "voices", "tts", "ttsGenerate", "play" (synthesis through the
// cache) and "playBase64" (audio from the host). Audio to be played goes to `enqueue`.
#include "link/rpc_handler.hpp"
#include "speech/audio_input.hpp"

namespace ns {

class TtsService;
class SpeakService;

void register_speech_methods(MethodTable& table, TtsService& tts, Enqueue enqueue);
// "speak", "speakAppend", "speakEnd" and "ttsMarks": speech that plays as it is synthesized.
void register_speak_methods(MethodTable& table, SpeakService& speak);

}  // namespace ns
