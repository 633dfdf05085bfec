#include "backend/chat_service.hpp"

#include <gtest/gtest.h>

#include "backend_test_support.hpp"

using namespace ns;
using namespace std::chrono_literals;
using ns::test::FakeBackend;
using ns::test::run_on_loop;

namespace {

// Runs one request to its end on a loop of its own. The request is captured by value, so the copy
// stays alive in the lambda while the coroutine runs.
Json chat(ChatService& svc, Json request) {
    return run_on_loop<Json>([&svc, request]() { return svc.generate_response(request); });
}

TEST(ChatService, HistoryWindowAndTrimming) {
    struct Case {
        Json history_count;  // null: absent
        int stored_before;
        std::size_t history_sent;  // entries of the history in the request
        std::size_t stored_after;
    };
    const Case cases[] = {
        {nullptr, 10, 0, 12},  // absent: nothing sent, never trimmed
        {0, 10, 0, 12},       {2, 10, 4, 4}, {2, 3, 3, 4},
        {10, 4, 4, 6},        {-1, 4, 0, 6},  // a negative count sends nothing and trims nothing
        {1.5, 10, 3, 3},                      // a fractional count rounds up to whole entries
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.history_count.dump() + " with " + std::to_string(c.stored_before));
        FakeBackend backend;
        ChatService svc(backend.call());
        for (int i = 0; i < c.stored_before; ++i)
            svc.update_history("u", i % 2 ? "assistant" : "user", "m" + std::to_string(i), 0);
        Json req = {{"user_id", "u"}, {"content", "new"}};
        if (!c.history_count.is_null()) req["historyCount"] = c.history_count;
        const Json r = chat(svc, req);
        EXPECT_EQ(r["success"], true);
        ASSERT_EQ(backend.calls.size(), 1u);
        const Json& messages = backend.calls[0].params["messages"];
        ASSERT_EQ(messages.size(), c.history_sent + 2);
        EXPECT_EQ(messages.front()["role"], "system");
        EXPECT_EQ(messages.back()["content"], "new");
        if (c.history_sent > 0) {  // the last entries, in order
            EXPECT_EQ(messages[c.history_sent]["content"], "m" + std::to_string(c.stored_before - 1));
        }
        const Json h = svc.get_history("u");
        ASSERT_EQ(h.size(), c.stored_after);
        EXPECT_EQ(h[h.size() - 2]["content"], "new");
        EXPECT_EQ(h.back()["content"], "reply to new");
    }
}

TEST(ChatService, RequestCarriesDefaultsWrappingAndSystem) {
    FakeBackend backend;
    ChatService svc(backend.call());
    chat(svc, {{"content", "hi"}, {"chatStart", "<"}, {"chatEnd", ">"}});
    chat(svc,
         {{"content", "yo"}, {"system", "be brief"}, {"model", "m2"}, {"max_tokens", 5}, {"temperature", 0}});
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[0].method, "process_openai_request");
    EXPECT_EQ(
        to_wire(backend.calls[0].params),
        R"({"model": "testmode", "messages": [{"role": "system", "content": ""}, {"role": "user", "content": "<hi>"}], "max_tokens": 100, "temperature": 0.7})");
    EXPECT_EQ(
        to_wire(backend.calls[1].params),
        R"({"model": "m2", "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "yo"}], "max_tokens": 5, "temperature": 0})");
    // Stored under the default user, the bare content, each entry {role, content, timestamp}.
    const Json h = svc.get_history("default_user");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0]["content"], "hi");
    EXPECT_EQ(h[1]["content"], "reply to <hi>");
    std::vector<std::string> keys;
    for (auto it = h[0].begin(); it != h[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "timestamp"}));
    EXPECT_NEAR(h[0]["timestamp"].get<double>(), wall_time(), 5);
}

TEST(ChatService, ResultsThatStoreNothing) {
    struct Case {
        const char* name;
        std::function<Json(const FakeBackend::Call&)> answer;
        Json request;
        std::string expected;
    };
    const Case cases[] = {
        {"success without content",
         [](auto&) {
             return Json{{"success", true}, {"x", 1}};
         },
         {{"content", "a"}},
         R"({"success": true, "x": 1})"},
        {"back-end failure",
         [](auto&) {
             return Json{{"success", false}, {"error", "quota"}};
         },
         {{"content", "a"}},
         R"({"success": false, "error": "quota"})"},
        {"call fails",
         [](auto&) -> Json { throw Error("WebSocket not connected"); },
         {{"content", "a"}},
         R"({"success": false, "content": "抱歉，我现在无法回复，请稍后再试。", "error": "WebSocket not connected"})"},
        {"unusable member",
         nullptr,
         {{"content", 5}},
         R"({"success": false, "content": "抱歉，我现在无法回复，请稍后再试。", "error": "can only concatenate str (not \"int\") to str"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        if (c.answer) backend.answer = c.answer;
        ChatService svc(backend.call());
        EXPECT_EQ(to_wire(chat(svc, c.request)), c.expected);
        EXPECT_EQ(svc.user_count(), 0u);
    }
}

TEST(ChatService, ReadingAndRemovingHistories) {
    FakeBackend backend;
    ChatService svc(backend.call());
    svc.update_history("b", "user", "b1", 0);
    svc.update_history("a", "user", "a1", 0);
    svc.update_history("b", "assistant", "b2", 0);
    const Json all = svc.get_all_history();
    ASSERT_EQ(all.size(), 3u);  // users in first-insertion order, one object per entry
    EXPECT_EQ(all[0]["user_id"], "b");
    // Here "messages" is a single entry, not an array, which is why user b appears twice.
    EXPECT_EQ(all[0]["messages"]["content"], "b1");
    EXPECT_EQ(all[1]["messages"]["content"], "b2");
    EXPECT_EQ(all[2]["user_id"], "a");

    EXPECT_EQ(svc.get_history("nobody"), Json::array());
    svc.clear_history("nobody");
    // Neither reading nor clearing an unknown user may create a history for it.
    EXPECT_EQ(svc.user_count(), 2u);

    svc.cleanup_inactive_users(3600);
    EXPECT_EQ(svc.user_count(), 2u);
    svc.cleanup_inactive_users(-1);  // every entry is older than "a second in the future"
    EXPECT_EQ(svc.user_count(), 0u);

    svc.update_history("c", "user", "c1", 0);
    svc.clear_history("c");
    EXPECT_EQ(svc.get_all_history(), Json::array());
}

// The service's handler takes these (the e2e tests run them for real); the test below, shorter ones.
TEST(ChatHandler, TheServiceUsesTheRealLimits) {
    EXPECT_EQ(kChatPermits, 7u);
    EXPECT_EQ(kChatPermitWait, 5s);
    EXPECT_EQ(kChatRequestLimit, 60s);
}

// The handler: the permit limit, its wait, the request limit, params that are not an object.
TEST(ChatHandler, PermitsTimeLimitAndBadParams) {
    FakeBackend backend;
    backend.delay = 400ms;
    ChatService svc(backend.call());
    auto handler = make_chat_rpc_handler(svc, 2, 1s, 60s);

    asio::io_context io;
    std::vector<Task<Json>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn(io.get_executor(), handler(Json{{"content", "q"}})));
    // A fourth that waits longer than the admission limit for a permit.
    auto slow_backend = std::make_shared<FakeBackend>();
    slow_backend->delay = 1500ms;
    ChatService svc2(slow_backend->call());
    auto handler2 = make_chat_rpc_handler(svc2, 1, 1s, 60s);
    auto first = spawn(io.get_executor(), handler2(Json{{"content", "q"}}));
    auto refused = spawn(io.get_executor(), handler2(Json{{"content", "q"}}));
    // A request limit that passes: nothing stored.
    auto limited = make_chat_rpc_handler(svc2, 7, 1s, 100ms);
    auto late = spawn(io.get_executor(), limited(Json{{"user_id", "late"}, {"content", "q"}}));
    auto bad = spawn(io.get_executor(), handler(Json::array({1})));
    io.run();

    auto value = [&](Task<Json>& t) {
        std::optional<Json> out;
        spawn(io.get_executor(), [](Task<Json> t, std::optional<Json>* o) -> awaitable<void> {
            o->emplace(co_await t.join());
        }(t, &out));
        io.restart();
        io.run();
        return *out;
    };
    for (auto& t : tasks) EXPECT_EQ(value(t)["success"], true);  // the third waited for a permit
    EXPECT_EQ(value(first)["success"], true);
    EXPECT_EQ(to_wire(value(refused)),
              R"({"success": false, "error": "等待空闲资源超时（1秒），当前服务繁忙，请稍后再试。"})");
    EXPECT_EQ(to_wire(value(late)), R"({"success": false, "error": "请求处理超时"})");
    EXPECT_TRUE(svc2.get_history("late").empty());
    EXPECT_EQ(to_wire(value(bad)),
              R"({"success": false, "error": "内部错误: 'list' object has no attribute 'get'"})");
}

}  // namespace
