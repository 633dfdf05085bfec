#include "speech/cache_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "link/stdout_capture.hpp"
#include "speech/held_threads.hpp"
#include "support/run_sync.hpp"

using namespace ns;
using namespace ns::testing;
namespace fs = std::filesystem;

namespace {

struct CacheStoreTest : ::testing::Test {
    std::string dir;
    CacheStoreTest() {
        char tmpl[] = "/tmp/nscache.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
    }
    ~CacheStoreTest() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t temporaries() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".tmp";
        return n;
    }
};

std::shared_ptr<const Bytes> audio_of(const std::string& s) { return std::make_shared<const Bytes>(to_bytes(s)); }

// What read() gave, and whether it kept `room` spare bytes (seen inside the loop: run_sync hands
// back a copy).
std::pair<std::optional<std::string>, bool> read_with_room(CacheStore& store, const std::string& path, std::size_t max_size,
                                                           std::size_t room) {
    return run_sync([&]() -> awaitable<std::pair<std::optional<std::string>, bool>> {
        auto got = co_await store.read(path, max_size, room);
        if (!got) co_return std::pair<std::optional<std::string>, bool>{std::nullopt, false};
        co_return std::pair<std::optional<std::string>, bool>{to_string(*got), got->capacity() >= got->size() + room};
    }());
}

// A write returns before the entry is in place; meanwhile the entry is read from memory; the
// store's end waits for it, and it ends whole under its own name.
TEST_F(CacheStoreTest, WriteReturnsAtOnceAndItsEntryIsReadFromMemoryUntilInPlace) {
    const std::string path = dir + "/a.wav";
    auto store = std::make_unique<CacheStore>();
    {
        HeldThreads held(store->executor(), CacheStore::kThreads);
        store->write(path, audio_of("first audio"));
        EXPECT_FALSE(fs::exists(path));
        const auto [pending, room] = read_with_room(*store, path, 100, 30);
        EXPECT_EQ(pending, "first audio");
        EXPECT_TRUE(room);                                  // for the reply's headers
        EXPECT_FALSE(run_sync(store->read(path, 5, 0)));  // larger than the caller takes
        EXPECT_FALSE(run_sync(store->read(dir + "/other.wav", 100, 0)));
    }
    store.reset();
    EXPECT_EQ(contents(path), "first audio");
    EXPECT_EQ(temporaries(), 0u);

    // From the file now, with the same bounds.
    CacheStore again;
    const auto [stored, room] = read_with_room(again, path, 100, 30);
    EXPECT_EQ(stored, "first audio");
    EXPECT_TRUE(room);
    EXPECT_FALSE(run_sync(again.read(path, 5, 0)));
    run_sync(again.write_and_wait(path, audio_of("replaced")));
    EXPECT_EQ(contents(path), "replaced");

    // An entry too large to copy on the loop is read on a thread, under the same bounds.
    const std::string large(std::size_t(3) << 20, 'L');
    run_sync(again.write_and_wait(dir + "/large.wav", audio_of(large)));
    const auto [read_large, large_room] = read_with_room(again, dir + "/large.wav", large.size(), 30);
    EXPECT_TRUE(read_large == large);
    EXPECT_TRUE(large_room);
    EXPECT_FALSE(run_sync(again.read(dir + "/large.wav", large.size() - 1, 0)));
}

// A failed write says why and leaves nothing behind, in memory or on disk.
TEST_F(CacheStoreTest, FailedWriteIsPrintedAndForgotten) {
    const std::string path = dir + "/taken.wav";
    fs::create_directory(path);
    CacheStore store;
    test::StdoutCapture out;
    run_sync(store.write_and_wait(path, audio_of("lost")));
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "缓存写入失败: [Errno 21] Is a directory: '" + path + "'");
    EXPECT_FALSE(run_sync(store.read(path, 100, 0)));
    EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
