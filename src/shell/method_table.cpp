#include "core/task.hpp"
#include "shell/service.hpp"
// The player, speech and the back-end need libraries that a build may lack (the Windows build
// does): their rows exist only where the build holds them.
#if defined(NS_HAVE_PLAYBACK)
#include "playback/async_audio_player.hpp"
#include "speech/audio_input.hpp"
#include "speech/tts_service.hpp"
#endif

namespace ns {

awaitable<Json> simulate_timeout_rpc_handler(Arg /*ignored*/) {
    co_await sleep_for(std::chrono::seconds(60));
    Json result = Json::object();
    result["success"] = false;
    result["error"] = "请求超时：操作在60秒内未完成";
    co_return result;
}

#if defined(NS_HAVE_PLAYBACK)
namespace {

awaitable<std::optional<std::int64_t>> play_base64(AsyncAudioPlayer* player, std::string audio,
                                                   std::optional<std::string> text) {
    co_return play_base64_audio([player](Bytes b, std::string t) { return player->add_audio(std::move(b), std::move(t)); },
                                audio, text.value_or(""));
}

awaitable<void> clear_queue(AsyncAudioPlayer* player) { co_await player->clear_queue_and_stop_playback(); }

}  // namespace
#endif

void register_methods(RpcClient& client, [[maybe_unused]] AsyncAudioPlayer* player, [[maybe_unused]] TtsService* tts) {
#if defined(NS_HAVE_PLAYBACK)
    auto* p = player;
    // Speech: synthesis through the cache, then the player's queue where the method says so.
    auto* t = tts;
    const Enqueue enqueue = [p](Bytes b, std::string text) { return p->add_audio(std::move(b), std::move(text)); };
    client.register_method("voices", with_named_options("get_voices_handler", [t](Json options) {
                               return t->get_voices_handler(std::move(options));
                           }));
    client.register_method("tts", asynchronous("generate_tts_handler", [t, enqueue](Json request) {
                               return t->generate_tts_handler(std::move(request), enqueue);
                           }));
    client.register_method("ttsGenerate", asynchronous("generate_tts_Generate_handler", [t](Json request) {
                               return t->generate_tts_Generate_handler(std::move(request));
                           }));
    client.register_method("play", asynchronous("play_text_audio_rpc_handler", [t, enqueue](Json request) {
                               return t->play_text_audio_rpc_handler(std::move(request), enqueue);
                           }));
    client.register_method("playBase64", asynchronous("play_base64_audio", [p](std::string audio, std::optional<std::string> text) {
                               return play_base64(p, std::move(audio), std::move(text));
                           }));
    client.register_method("listDevices", immediate("list_audio_devices", [p] { return p->list_audio_devices(); }));
    client.register_method("getDevice", immediate("get_default_device", [p] { return p->get_default_device(); }));
    // A device or task ID arriving as bytes (a binary request's data) matches nothing: false.
    client.register_method("setDevice", immediate("set_default_device", [p](const Arg& id) {
                               const Json* j = std::get_if<Json>(&id);
                               return j != nullptr && p->set_default_device(*j);
                           }));
    client.register_method("refreshDevices", immediate("refresh_devices", [p] { p->refresh_devices(); }));
    client.register_method("validDevice", immediate("is_valid_device", [p](const Arg& id) {
                               const Json* j = std::get_if<Json>(&id);
                               return j != nullptr && p->is_valid_device(*j);
                           }));
    client.register_method("status", immediate("get_queue_status", [p] { return p->get_queue_status(); }));
    client.register_method("cancel", immediate("cancel_audio", [p](const Arg& id) {
                               const Json* j = std::get_if<Json>(&id);
                               return j != nullptr && p->cancel_audio(*j);
                           }));
    client.register_method("clearQueue", asynchronous("clear_queue_and_stop_playback", [p] { return clear_queue(p); }));
    client.register_method("getQueueCount",
                           immediate("get_queue_count", [p] { return static_cast<std::int64_t>(p->get_queue_count()); }));
    client.register_method("setMaxQueueSize",
                           immediate("set_max_queue_size", [p](std::int64_t n) { p->set_max_queue_size(n); }));
#endif
    client.register_method("simulateTimeout",
                           asynchronous("simulate_timeout_rpc_handler", simulate_timeout_rpc_handler));
}

}  // namespace ns
