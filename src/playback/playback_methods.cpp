/*
 * Binds method names to calls on one AsyncAudioPlayer, whose results go back through the wrappers;
 * the ID-taking entries first check that their argument holds Json, and clearing the queue alone
 * goes through a coroutine.
 */
#include "playback/playback_methods.hpp"

#include "playback/async_audio_player.hpp"

namespace ns {

namespace {

// A free coroutine keeps its pointer parameter in its own frame; a capturing lambda written as the
// coroutine would leave its captures in the closure, which may be gone when it resumes.
awaitable<void> clear_queue(AsyncAudioPlayer* player) { co_await player->clear_queue_and_stop_playback(); }

// A device or task ID arriving as bytes (a binary request's data) matches nothing.
const Json* json_id(const Arg& id) { return std::get_if<Json>(&id); }

}  // namespace

// The lambdas copy the raw pointer p, not the player, so the player must outlive every call made
// through the table.
void register_playback_methods(MethodTable& table, AsyncAudioPlayer& player) {
    auto* p = &player;
    table.add("listDevices", immediate("list_audio_devices", [p] { return p->list_audio_devices(); }));
    table.add("getDevice", immediate("get_default_device", [p] { return p->get_default_device(); }));
    table.add("setDevice", immediate("set_default_device", [p](const Arg& id) {
                  // Null for a bytes argument, so && gives false and the player is not called.
                  const Json* j = json_id(id);
                  return j != nullptr && p->set_default_device(*j);
              }));
    table.add("refreshDevices", immediate("refresh_devices", [p] { p->refresh_devices(); }));
    table.add("validDevice", immediate("is_valid_device", [p](const Arg& id) {
                  const Json* j = json_id(id);
                  return j != nullptr && p->is_valid_device(*j);
              }));
    table.add("status", immediate("get_queue_status", [p] { return p->get_queue_status(); }));
    table.add("cancel", immediate("cancel_audio", [p](const Arg& id) {
                  const Json* j = json_id(id);
                  return j != nullptr && p->cancel_audio(*j);
              }));
    table.add("pause", immediate("pause", [p] { return p->pause(); }));
    table.add("resume", immediate("resume", [p] { return p->resume(); }));
    table.add("clearQueue", asynchronous("clear_queue_and_stop_playback", [p] { return clear_queue(p); }));
    table.add("getQueueCount",
              immediate("get_queue_count", [p] { return static_cast<std::int64_t>(p->get_queue_count()); }));
    table.add("setMaxQueueSize",
              immediate("set_max_queue_size", [p](std::int64_t n) { p->set_max_queue_size(n); }));
}

}  // namespace ns
