// The wiring from the player and the back-end session into the host client: each subscription
// lets go of what it installed when its owner drops it, and nothing left behind reaches the client
// after that.
#include "shell/notifications.hpp"

#include <gtest/gtest.h>

#include "backend/websocket_manager.hpp"
#include "playback/async_audio_player.hpp"
#include "playback/playback_test_support.hpp"
#include "support/run_until.hpp"

namespace {

using namespace ns;
using namespace std::chrono_literals;

// A player on fakes and hooks that record their names.
class PlayerHookSubscriptionTest : public ::testing::Test {
protected:
    AsyncAudioPlayer::Hook hook(const char* name) {
        return [this, name](const Json&) { calls.push_back(name); };
    }
    asio::io_context io;
    asio::thread_pool pool{1};
    AsyncAudioPlayer player{
        io.get_executor(), pool, 20,
        AudioBackend{std::make_shared<pbtest::FakeDevices>(), std::make_shared<pbtest::FakeOutput>()}};
    std::vector<std::string> calls;
};

TEST_F(PlayerHookSubscriptionTest, GoingClearsOnlyTheHooksStillItsOwn) {
    {
        PlayerHookSubscription mine(player, hook("start"), hook("ended"), hook("add"));
        player.on_playback_start(Json::object());
        player.on_playback_ended(Json::object());
        player.on_playback_add(Json::object());
        EXPECT_EQ(calls, (std::vector<std::string>{"start", "ended", "add"}));
        player.on_playback_ended = nullptr;      // as stop() does
        player.on_playback_add = hook("other");  // someone else's since
    }
    EXPECT_FALSE(player.on_playback_start);
    EXPECT_FALSE(player.on_playback_ended);
    ASSERT_TRUE(player.on_playback_add);
    player.on_playback_add(Json::object());
    EXPECT_EQ(calls.back(), "other");

    // A hook not given stays unset, and a later owner's are its own.
    std::optional<PlayerHookSubscription> first(std::in_place, player, nullptr, hook("ended1"), nullptr);
    EXPECT_FALSE(player.on_playback_start);
    PlayerHookSubscription second(player, hook("start2"), hook("ended2"), hook("add2"));
    first.reset();
    ASSERT_TRUE(player.on_playback_ended);
    player.on_playback_ended(Json::object());
    EXPECT_EQ(calls.back(), "ended2");
}

TEST_F(PlayerHookSubscriptionTest, HoldsThePauseResumeAndBoundaryHooksToo) {
    {
        PlayerHookSubscription mine(player, nullptr, nullptr, nullptr, hook("paused"), hook("resumed"),
                                    hook("boundary"));
        player.on_playback_paused(Json::object());
        player.on_playback_resumed(Json::object());
        player.on_playback_boundary(Json::object());
        player.on_playback_resumed = hook("other");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"paused", "resumed", "boundary"}));
    EXPECT_FALSE(player.on_playback_paused);
    EXPECT_FALSE(player.on_playback_boundary);
    EXPECT_TRUE(player.on_playback_resumed);
}

TEST(EventListenerSubscription, TheManagerLetsGoOfTheListenerWithIt) {
    asio::io_context io;
    KeyDeriveCache cache;
    WebSocketManager manager(io.get_executor(), nullptr, cache, WebSocketManager::Settings{});
    auto listener = std::make_shared<const EventListener>(std::in_place_index<0>, [](const Json&) {});
    {
        EventListenerSubscription subscription(manager, listener);
        EXPECT_EQ(listener.use_count(), 3);  // ours, the subscription's, the manager's
    }
    EXPECT_EQ(listener.use_count(), 1);
}

// The back-end session may still hold the listener (a copy of its list, a call in progress) when
// the forwarder and the client have gone: the call then forwards nothing and touches neither.
TEST(WebSocketEventForwarder, ListenerCalledAfterTheForwarderWentForwardsNothing) {
    asio::io_context io;
    std::optional<RpcClient> client(std::in_place, io.get_executor(), "unused.sock");
    std::optional<WebSocketEventForwarder> forwarder(std::in_place, *client);
    const WebSocketEventForwarder::Listener listener = forwarder->listener();
    forwarder.reset();
    client.reset();
    auto task = spawn(io.get_executor(), listener(Json::parse(R"({"type": "tick"})")));
    ASSERT_TRUE(ns::testing::run_until(
        io, [&] { return task.done(); }, 5s));
    EXPECT_EQ(task.exception(), nullptr);
}

}  // namespace
