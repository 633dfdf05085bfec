#include "speech/speech_methods.hpp"

#include "speech/speak_service.hpp"
#include "speech/tts_service.hpp"

namespace ns {

namespace {

awaitable<std::optional<std::int64_t>> play_base64(Enqueue enqueue, std::string audio,
                                                   std::optional<std::string> text) {
    co_return play_base64_audio(enqueue, audio, text.value_or(""));
}

}  // namespace

void register_speech_methods(MethodTable& table, TtsService& tts, Enqueue enqueue) {
    auto* t = &tts;
    table.add("voices", with_named_options("get_voices_handler", [t](Json options) {
                  return t->get_voices_handler(std::move(options));
              }));
    table.add("tts", asynchronous("generate_tts_handler", [t, enqueue](Json request) {
                  return t->generate_tts_handler(std::move(request), enqueue);
              }));
    table.add("ttsGenerate", asynchronous("generate_tts_Generate_handler", [t](Json request) {
                  return t->generate_tts_Generate_handler(std::move(request));
              }));
    table.add("play", asynchronous("play_text_audio_rpc_handler", [t, enqueue](Json request) {
                  return t->play_text_audio_rpc_handler(std::move(request), enqueue);
              }));
    table.add("playBase64", asynchronous("play_base64_audio",
                                         [enqueue](std::string audio, std::optional<std::string> text) {
                                             return play_base64(enqueue, std::move(audio), std::move(text));
                                         }));
}

void register_speak_methods(MethodTable& table, SpeakService& speak) {
    auto* s = &speak;
    table.add("speak", asynchronous("speak", [s](Json request) { return s->speak(std::move(request)); }));
    table.add("speakAppend", immediate("speak_append", [s](std::int64_t task_id, std::string text) {
                  return s->speak_append(task_id, text);
              }));
    table.add("speakEnd",
              immediate("speak_end", [s](std::int64_t task_id) { return s->speak_end(task_id); }));
    table.add("ttsMarks",
              asynchronous("tts_marks", [s](Json request) { return s->tts_marks(std::move(request)); }));
}

}  // namespace ns
