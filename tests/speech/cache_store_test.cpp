#include "speech/cache_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "link/crc32.hpp"
#include "link/stdout_capture.hpp"
#include "speech/cache_files.hpp"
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

// What read() gave: the content, whether its buffer keeps room for the reply's headers in front
// and its trailer behind (seen inside the loop: run_sync hands back a copy), and whether the CRC
// it carries, if any, is the content's.
struct Placed {
    std::optional<std::string> content;
    bool room = false;
    bool has_crc = false;
    bool crc_right = false;
};
Placed read_placed(CacheStore& store, const std::string& path, std::size_t max_size) {
    return run_sync([&]() -> awaitable<Placed> {
        auto got = co_await store.read(path, max_size);
        Placed p;
        if (!got) co_return p;
        const Bytes content = got->content();
        p.content = to_string(content);
        p.room = got->buffer.size() == kPlacedFront + content.size() &&
                 got->buffer.capacity() >= got->buffer.size() + (kSendRoom - kPlacedFront);
        p.has_crc = got->crc.has_value();
        p.crc_right = p.has_crc && *got->crc == crc32(content.data(), content.size());
        co_return p;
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
        const auto pending = read_placed(*store, path, 100);
        EXPECT_EQ(pending.content, "first audio");
        EXPECT_TRUE(pending.room);
        EXPECT_FALSE(pending.has_crc);  // computed as it is sent
        EXPECT_FALSE(run_sync(store->read(path, 5)));  // larger than the caller takes
        EXPECT_FALSE(run_sync(store->read(dir + "/other.wav", 100)));
    }
    store.reset();
    EXPECT_EQ(contents(path), "first audio");
    EXPECT_EQ(temporaries(), 0u);

    // From the file now, with the same bounds.
    CacheStore again;
    const auto stored = read_placed(again, path, 100);
    EXPECT_EQ(stored.content, "first audio");
    EXPECT_TRUE(stored.room);
    EXPECT_TRUE(stored.crc_right);
    EXPECT_FALSE(run_sync(again.read(path, 5)));
    run_sync(again.write_and_wait(path, audio_of("replaced")));
    EXPECT_EQ(contents(path), "replaced");

    // An entry too large to copy on the loop is read on a thread, under the same bounds.
    const std::string large(std::size_t(3) << 20, 'L');
    run_sync(again.write_and_wait(dir + "/large.wav", audio_of(large)));
    const auto read_large = read_placed(again, dir + "/large.wav", large.size());
    EXPECT_TRUE(read_large.content == large);
    EXPECT_TRUE(read_large.room);
    EXPECT_TRUE(read_large.crc_right);
    EXPECT_FALSE(run_sync(again.read(dir + "/large.wav", large.size() - 1)));
}

// Until a file's times are old enough for its CRC to be remembered (they move in clock steps;
// whole seconds on file systems without fractions).
void age_past_settling(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bool whole_seconds = st.st_ctim.tv_nsec == 0;
    ::usleep(static_cast<useconds_t>((whole_seconds ? 2'000'000 : 0) + kSettleNs / 1000 + 20'000));
}

// A CRC remembered from an earlier read is given only for the same file: an entry replaced by
// another file or changed in place, even at the same size, has its own CRC computed again.
TEST_F(CacheStoreTest, RememberedCrcFollowsTheFile) {
    const std::string path = dir + "/entry.wav";
    CacheStore store;
    run_sync(store.write_and_wait(path, audio_of("version one")));
    age_past_settling(path);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(read_placed(store, path, 100).crc_right) << "read " << i;

    const std::string other = dir + "/other.tmp";
    std::ofstream(other, std::ios::binary) << "version two";  // the same size
    fs::rename(other, path);
    EXPECT_TRUE(read_placed(store, path, 100).crc_right);
    age_past_settling(path);
    // Remembered now: the change in place below must not be answered with it.
    EXPECT_TRUE(read_placed(store, path, 100).crc_right);

    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "VERSION";
    const auto changed = read_placed(store, path, 100);
    EXPECT_EQ(changed.content, "VERSION two");
    EXPECT_TRUE(changed.crc_right);
}

// For a reply, an entry whose CRC is remembered and which the system holds in memory is not read
// but left in its file, with that CRC; anything else is read as before.
TEST_F(CacheStoreTest, ARememberedEntryInMemoryStaysInItsFileForAReply) {
    const std::string path = dir + "/entry.wav";
    const std::string audio(300000, 'e');
    CacheStore store;
    run_sync(store.write_and_wait(path, audio_of(audio)));
    const auto left_in_file = [&] {
        return run_sync([&]() -> awaitable<bool> {
            auto got = co_await store.read(path, audio.size(), true);
            co_return got && got->file && got->crc == crc32(to_bytes(audio).data(), audio.size()) &&
                got->content() == to_bytes(audio);
        }());
    };
    EXPECT_FALSE(left_in_file());  // too new for its CRC to be remembered
    age_past_settling(path);
    FileStamp stamp;
    if (!open_in_memory(path, audio.size(), stamp)) GTEST_SKIP() << "this kernel cannot tell what is in memory";
    EXPECT_TRUE(read_placed(store, path, audio.size()).crc_right);  // remembers the CRC
    EXPECT_TRUE(left_in_file());
    EXPECT_FALSE(run_sync(store.read(path, audio.size() - 1, true)));  // still bounded by the caller
    const auto read_again = read_placed(store, path, audio.size());  // not for a reply: read
    EXPECT_TRUE(read_again.content == audio && read_again.crc_right);
}

// Something other than a regular file in an entry's place is no entry, and opening it never waits
// (a FIFO would wait for a writer).
TEST_F(CacheStoreTest, AnythingButARegularFileIsNoEntry) {
    CacheStore store;
    const std::string fifo = dir + "/fifo.wav", folder = dir + "/folder.wav", target = dir + "/target", link = dir + "/link.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    std::ofstream(target) << "audio";
    fs::create_symlink(target, link);
    for (const auto& path : {fifo, folder, link}) EXPECT_FALSE(run_sync(store.read(path, 100))) << path;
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
    EXPECT_FALSE(run_sync(store.read(path, 100)));
    EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
