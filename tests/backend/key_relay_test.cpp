#include "backend/key_relay.hpp"

#include <gtest/gtest.h>

#include "backend_test_support.hpp"
#include "core/encoding.hpp"

using namespace ns;
using ns::test::FakeBackend;
using ns::test::run_on_loop;

namespace {

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Undoes the mask: the key bytes and the time stamp.
struct Unmasked {
    Bytes key;
    std::uint64_t stamp = 0;
};
Unmasked unmask(const std::string& masked) {
    const Bytes b = base64_decode(masked);
    EXPECT_GE(b.size(), 32u);
    // The last 32 bytes are a tail of eight groups of four, and what comes before them is the
    // masked key.
    const std::size_t n = b.size() - 32;
    Unmasked u;
    std::uint8_t stamp[8];
    for (std::size_t i = 0; i < 8; ++i) {
        // The fourth byte of each group carries one stamp byte, most significant first. With a
        // 32-byte key they sit at offsets 35, 39 and so on up to 63.
        stamp[i] = b[n + 4 * i + 3];
        u.stamp = (u.stamp << 8) | stamp[i];
    }
    // The eight stamp bytes repeat along the key, so key byte 8 uses stamp[0] again.
    for (std::size_t i = 0; i < n; ++i) u.key.push_back(b[i] ^ stamp[i % 8]);
    return u;
}

// Neighbouring bytes differ, so a shifted or swapped key shows up. Values wrap at 256: i = 7 gives
// 270, stored as 14. A shorter pattern is a prefix of a longer one.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return b;
}

TEST(KeyMask, LayoutForKeySizes) {
    struct Case {
        // At most 32 key bytes are carried, and the 32-byte tail is always added. A 40-byte key
        // therefore gives 64 bytes, or 88 Base64 characters; 16 bytes give 48, or 64 characters;
        // an empty key leaves the tail alone, 44 characters.
        std::size_t key_bytes, carried, masked_chars;
    };
    for (const Case c : {Case{32, 32, 88}, Case{16, 16, 64}, Case{40, 32, 88}, Case{0, 0, 44}}) {
        SCOPED_TRACE(c.key_bytes);
        const Bytes key = pattern(c.key_bytes);
        const std::uint64_t stamp = 0x0102030405060708ull;
        const std::string masked = mask_derived_key(base64_encode(key), stamp);
        EXPECT_EQ(masked.size(), c.masked_chars);
        const Unmasked u = unmask(masked);
        EXPECT_EQ(u.stamp, stamp);
        EXPECT_EQ(u.key, Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(c.carried)));
        // The key bytes really are masked: byte 0 is xor'ed with the most significant stamp byte.
        if (c.key_bytes > 0) {
            EXPECT_EQ(base64_decode(masked)[0], key[0] ^ 0x01);
        }
    }
}

TEST(KeyMask, FreshStampAndRandomEachTime) {
    const std::string derived = base64_encode(pattern(32));
    const std::uint64_t before = now_ms();
    const std::string a = process_derived_key(derived);
    const std::string b = process_derived_key(derived);
    const std::uint64_t after = now_ms();
    // Both calls can fall in the same millisecond, so the clock alone cannot make the results
    // differ.
    EXPECT_NE(a, b);
    for (const auto& m : {a, b}) {
        const Unmasked u = unmask(m);
        EXPECT_EQ(u.key, pattern(32));
        EXPECT_GE(u.stamp, before);
        // A stamp may run up to 999 ms ahead of the clock, but never behind it.
        EXPECT_LE(u.stamp, after + 999);
    }
}

TEST(KeyMask, UnusableKeyIsReturnedUnchanged) {
    EXPECT_EQ(process_derived_key("abc"), "abc");  // incomplete Base64
}

struct Relay {
    FakeBackend backend;
    KeyDeriveCache cache;
    Relay() {
        backend.answer = [](const FakeBackend::Call& c) {
            const auto n = c.params["key_length"].get<std::size_t>();
            return Json{{"success", true}, {"derived_key", base64_encode(pattern(n))}};
        };
    }
    Json ask(Json data) {
        return run_on_loop<Json>(
            [this, data]() { return key_derive_sha512_handler(cache, backend.call(), data); });
    }
};

TEST(KeyRelay, CachePerInputKeyAndLength) {
    Relay r;
    const Json first = r.ask({{"input_key", "secret"}});
    const Json again = r.ask({{"input_key", "secret"}, {"key_length", 32}});
    const Json longer = r.ask({{"input_key", "secret"}, {"key_length", 64}});
    ASSERT_EQ(r.backend.calls.size(), 2u);  // the second request is served from the cache
    EXPECT_EQ(r.backend.calls[0].method, "key_derive_sha512");
    EXPECT_EQ(to_wire(r.backend.calls[0].params), R"({"input_key": "secret", "key_length": 32})");
    EXPECT_EQ(r.backend.calls[1].params["key_length"], 64);
    EXPECT_EQ(r.cache.size(), 2u);
    EXPECT_EQ(first["success"], true);
    EXPECT_NE(first["derived_key"], again["derived_key"]);
    EXPECT_EQ(unmask(first["derived_key"]).key, unmask(again["derived_key"]).key);
    EXPECT_EQ(unmask(longer["derived_key"]).key, pattern(32));  // only the first 32 bytes travel

    r.cache.clear();
    r.ask({{"input_key", "secret"}});
    EXPECT_EQ(r.backend.calls.size(), 3u);
}

TEST(KeyRelay, ConcurrentMissesBothAskAndTheLaterStoreStays) {
    Relay r;
    r.backend.delay = std::chrono::milliseconds(5);
    std::size_t answered = 0;
    r.backend.answer = [&answered](const FakeBackend::Call&) {
        return Json{{"success", true}, {"derived_key", base64_encode(pattern(32 + ++answered))}};
    };
    const Json data = {{"input_key", "secret"}};
    run_on_loop<int>([&r, &data]() -> awaitable<int> {
        const auto ex = co_await asio::this_coro::executor;
        auto first = spawn(ex, key_derive_sha512_handler(r.cache, r.backend.call(), data));
        auto second = spawn(ex, key_derive_sha512_handler(r.cache, r.backend.call(), data));
        co_await first.join();
        co_await second.join();
        co_return 0;
    });
    ASSERT_EQ(r.backend.calls.size(), 2u);
    const auto stored = r.cache.get("secret_32");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, base64_encode(pattern(34)));  // the second answer, stored last
    r.ask(data);
    EXPECT_EQ(r.backend.calls.size(), 2u);
}

TEST(KeyRelay, Failures) {
    struct Case {
        const char* name;
        Json data;
        std::function<Json(const FakeBackend::Call&)> answer;  // null: the default
        std::string expected;
        std::size_t calls;
    };
    const Case cases[] = {
        {"absent", Json::object(), nullptr, R"({"success": false, "error": "Missing input_key parameter"})",
         0},
        {"null",
         {{"input_key", nullptr}},
         nullptr,
         R"({"success": false, "error": "Missing input_key parameter"})",
         0},
        {"empty",
         {{"input_key", ""}},
         nullptr,
         R"({"success": false, "error": "Missing input_key parameter"})",
         0},
        {"not an object", Json::array({"k"}), nullptr,
         R"({"success": false, "error": "WebSocket call failed: 'list' object has no attribute 'get'"})", 0},
        {"back-end refuses",
         {{"input_key", "k"}},
         [](auto&) {
             return Json{{"success", false}, {"error", "no"}};
         },
         R"({"success": false, "error": "no"})",
         1},
        {"no derived_key",
         {{"input_key", "k"}},
         [](auto&) {
             return Json{{"success", true}};
         },
         R"({"success": true})",
         1},
        {"call fails",
         {{"input_key", "k"}},
         [](auto&) -> Json { throw Error("WebSocket request timeout"); },
         R"({"success": false, "error": "WebSocket call failed: WebSocket request timeout"})",
         1},
        {"unmaskable key",
         {{"input_key", "k"}},
         [](auto&) {
             return Json{{"success", true}, {"derived_key", "abc"}};
         },
         R"({"success": true, "derived_key": "abc"})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Relay r;
        if (c.answer) r.backend.answer = c.answer;
        EXPECT_EQ(to_wire(r.ask(c.data)), c.expected);
        EXPECT_EQ(r.backend.calls.size(), c.calls);
    }
}

}  // namespace
