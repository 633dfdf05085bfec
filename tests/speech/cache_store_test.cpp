#include "speech/cache_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "link/crc32.hpp"
#include "link/stdout_capture.hpp"
#include "speech/cache_files.hpp"
#include "speech/held_threads.hpp"
#include "speech/speech_marks.hpp"
#include "support/run_sync.hpp"

using namespace ns;
using namespace ns::testing;
namespace fs = std::filesystem;

namespace {

struct CacheStoreTest : ::testing::Test {
    std::string dir;
    std::shared_ptr<CacheFolder> folder;
    CacheStoreTest() {
        char tmpl[] = "/tmp/nscache.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        std::string why;
        folder = CacheFolder::open(dir, why);
        if (!folder) throw std::runtime_error("the test's folder is refused: " + why);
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

std::shared_ptr<const Bytes> audio_of(const std::string& s) {
    return std::make_shared<const Bytes>(to_bytes(s));
}

// What read() gave: the content, and whether the CRC it carries, if any, is the content's (seen
// inside the loop: run_sync hands back a copy).
struct Placed {
    std::optional<std::string> content;
    bool has_crc = false;
    bool crc_right = false;
};
Placed read_placed(CacheStore& store, const std::string& name, std::size_t max_size) {
    return run_sync([&]() -> awaitable<Placed> {
        auto got = co_await store.read(name, max_size);
        Placed p;
        if (!got) co_return p;
        const std::optional<std::uint32_t> crc = got->crc;
        const Bytes content = std::move(*got).content();
        p.content = to_string(content);
        p.has_crc = crc.has_value();
        p.crc_right = p.has_crc && *crc == crc32(content.data(), content.size());
        co_return p;
    }());
}

// A write returns before the entry is in place; meanwhile the entry is read from memory; the
// store's end waits for it, and it ends whole under its own name.
TEST_F(CacheStoreTest, WriteReturnsAtOnceAndItsEntryIsReadFromMemoryUntilInPlace) {
    const std::string path = dir + "/a.wav";
    auto store = std::make_unique<CacheStore>(folder);
    {
        HeldThreads held(store->executor(), CacheStore::kThreads);
        store->write("a.wav", audio_of("first audio"));
        EXPECT_FALSE(fs::exists(path));
        const auto pending = read_placed(*store, "a.wav", 100);
        EXPECT_EQ(pending.content, "first audio");
        EXPECT_FALSE(pending.has_crc);                    // computed as it is sent
        EXPECT_FALSE(run_sync(store->read("a.wav", 5)));  // larger than the caller takes
        EXPECT_FALSE(run_sync(store->read("other.wav", 100)));
    }
    store.reset();
    EXPECT_EQ(contents(path), "first audio");
    EXPECT_EQ(temporaries(), 0u);

    // From the file now, with the same bounds.
    CacheStore again(folder);
    const auto stored = read_placed(again, "a.wav", 100);
    EXPECT_EQ(stored.content, "first audio");
    EXPECT_TRUE(stored.crc_right);
    EXPECT_FALSE(run_sync(again.read("a.wav", 5)));
    run_sync(again.write_and_wait("a.wav", audio_of("replaced")));
    EXPECT_EQ(contents(path), "replaced");

    // An entry too large to copy on the loop is read on a thread, under the same bounds.
    const std::string large(std::size_t(3) << 20, 'L');
    run_sync(again.write_and_wait("large.wav", audio_of(large)));
    const auto read_large = read_placed(again, "large.wav", large.size());
    EXPECT_TRUE(read_large.content == large);
    EXPECT_TRUE(read_large.crc_right);
    EXPECT_FALSE(run_sync(again.read("large.wav", large.size() - 1)));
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
    CacheStore store(folder);
    run_sync(store.write_and_wait("entry.wav", audio_of("version one")));
    age_past_settling(path);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(read_placed(store, "entry.wav", 100).crc_right) << "read " << i;

    const std::string other = dir + "/other.tmp";
    std::ofstream(other, std::ios::binary) << "version two";  // the same size
    fs::rename(other, path);
    EXPECT_TRUE(read_placed(store, "entry.wav", 100).crc_right);
    age_past_settling(path);
    // Remembered now: the change in place below must not be answered with it.
    EXPECT_TRUE(read_placed(store, "entry.wav", 100).crc_right);

    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "VERSION";
    const auto changed = read_placed(store, "entry.wav", 100);
    EXPECT_EQ(changed.content, "VERSION two");
    EXPECT_TRUE(changed.crc_right);
}

// For a reply, an entry whose CRC is remembered and which the system holds in memory is not read
// but left in its file, with that CRC; anything else is read as before.
TEST_F(CacheStoreTest, ARememberedEntryInMemoryStaysInItsFileForAReply) {
    const std::string path = dir + "/entry.wav";
    const std::string audio(300000, 'e');
    CacheStore store(folder);
    run_sync(store.write_and_wait("entry.wav", audio_of(audio)));
    const auto left_in_file = [&] {
        return run_sync([&]() -> awaitable<bool> {
            auto got = co_await store.read("entry.wav", audio.size(), true);
            co_return got && got->file && got->crc == crc32(to_bytes(audio).data(), audio.size()) &&
                std::move(*got).content() == to_bytes(audio);
        }());
    };
    EXPECT_FALSE(left_in_file());  // too new for its CRC to be remembered
    age_past_settling(path);
    FileStamp stamp;
    if (!folder->open_in_memory("entry.wav", audio.size(), stamp))
        GTEST_SKIP() << "this kernel cannot tell what is in memory";
    EXPECT_TRUE(read_placed(store, "entry.wav", audio.size()).crc_right);  // remembers the CRC
    EXPECT_TRUE(left_in_file());
    EXPECT_FALSE(run_sync(store.read("entry.wav", audio.size() - 1, true)));  // still bounded by the caller
    const auto read_again = read_placed(store, "entry.wav", audio.size());    // not for a reply: read
    EXPECT_TRUE(read_again.content == audio && read_again.crc_right);
}

// Whether the tests run as root, and so can make files of another user (uid 65534) with chown.
bool can_chown() { return ::geteuid() == 0; }

void set_age(const std::string& path, std::chrono::milliseconds age) {
    const auto when = std::chrono::system_clock::now().time_since_epoch() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only a regular file of ours is an entry, whichever way it is read: the plain read, the read
// that must not wait, the file left for the link to send, and the store over them. Opening never
// waits (a FIFO would wait for a writer). The next write replaces what was there.
TEST_F(CacheStoreTest, OnlyARegularFileOfOursIsAnEntryOnEveryReadPath) {
    std::ofstream(dir + "/ours.wav") << "our audio";
    std::ofstream(dir + "/foreign.wav") << "planted";
    ASSERT_EQ(::mkfifo((dir + "/fifo.wav").c_str(), 0600), 0);
    fs::create_directory(dir + "/folder.wav");
    fs::create_symlink(dir + "/ours.wav", dir + "/link.wav");
    if (can_chown()) {
        ASSERT_EQ(::chown((dir + "/foreign.wav").c_str(), 65534, 65534), 0);
    }
    struct Entry {
        const char* name;
        bool served;
    };
    std::vector<Entry> entries{
        {"ours.wav", true}, {"fifo.wav", false}, {"folder.wav", false}, {"link.wav", false}};
    if (can_chown()) entries.push_back({"foreign.wav", false});

    CacheStore store(folder);
    const ReadRoom room{26, 4};  // room any reader may ask for, around the entry
    using Read = std::function<std::optional<std::string>(const std::string&)>;
    auto text = [](const std::optional<Bytes>& b, std::size_t front) -> std::optional<std::string> {
        if (!b) return std::nullopt;
        return to_string(Bytes(b->begin() + static_cast<std::ptrdiff_t>(front), b->end()));
    };
    const std::vector<std::pair<std::string, Read>> paths{
        {"read", [&](const std::string& n) { return text(folder->read(n, 100, room), room.front); }},
        {"read_at_once",
         [&](const std::string& n) -> std::optional<std::string> {
             auto got = folder->read_at_once(n, 100, room, 100);
             if (!got.done) throw std::runtime_error("not done");
             return text(got.data, room.front);
         }},
        {"open_in_memory",
         [&](const std::string& n) -> std::optional<std::string> {
             FileStamp stamp;
             auto file = folder->open_in_memory(n, 100, stamp);
             if (!file) return std::nullopt;
             std::string s(file->size(), '\0');
             file->read_at(reinterpret_cast<std::uint8_t*>(s.data()), 0, s.size());
             return s;
         }},
        {"store", [&](const std::string& n) { return read_placed(store, n, 100).content; }},
        {"store for a reply",
         [&](const std::string& n) -> std::optional<std::string> {
             auto got = run_sync(store.read(n, 100, true));
             if (!got) return std::nullopt;
             return to_string(std::move(*got).content());
         }},
    };
    for (const auto& [label, read] : paths) {
        // A fast path this system does not have gives nothing even for our own entry: skipped.
        std::optional<std::string> own;
        try {
            own = read("ours.wav");
        } catch (const std::runtime_error&) {
        }
        if (!own && label != "read" && label.rfind("store", 0) != 0) continue;
        for (const auto& e : entries) {
            std::optional<std::string> got;
            try {
                got = read(e.name);
            } catch (const std::runtime_error&) {
                ADD_FAILURE() << label << " " << e.name << ": the read that must not wait did not end";
            }
            EXPECT_EQ(got.has_value(), e.served) << label << " " << e.name;
            if (e.served) {
                EXPECT_EQ(got, "our audio") << label;
            }
        }
    }

    // Replaced by the next synthesis: a file of ours in its place, served from then on.
    for (const auto& e : entries) {
        if (e.served || std::string(e.name) == "folder.wav") continue;
        run_sync(store.write_and_wait(e.name, audio_of("synthesised")));
        struct stat st {};
        ASSERT_EQ(::lstat((dir + "/" + e.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) << e.name;
        EXPECT_EQ(read_placed(store, e.name, 100).content, "synthesised") << e.name;
    }
    EXPECT_EQ(contents(dir + "/ours.wav"), "our audio");  // the link was replaced, not followed
}

// The folder is ours or refused: made for this user alone when missing, narrowed to this user when
// it is ours but open to others, refused when it is a link, not a directory, or another user's.
TEST_F(CacheStoreTest, TheFolderIsOursAndClosedOrRefused) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        std::string why;  // "" when it is used
    };
    const std::vector<Case> cases{
        {"missing", [](const std::string&) {}, ""},
        {"open to all", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0777); }, ""},
        {"open to its group, closed to us",
         [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0070); }, ""},
        {"a link to our folder",
         [this](const std::string& p) {
             fs::create_directory(dir + "/target"), fs::create_directory_symlink(dir + "/target", p);
         },
         "is a symbolic link"},
        {"a file", [](const std::string& p) { std::ofstream{p}; }, "is not a directory"},
        {"in a missing folder", [](const std::string&) {}, "No such file or directory"},
        {"another user's",
         [](const std::string& p) {
             fs::create_directory(p), ::chmod(p.c_str(), 0777), (void)::chown(p.c_str(), 65534, 65534);
         },
         "is owned by another user (uid 65534)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c.why.starts_with("is owned") && !can_chown()) continue;
        std::string path = dir + "/f" + std::to_string(i);
        if (std::string(c.label) == "in a missing folder") path += "/missing/tts_cache";
        c.make(path);
        struct stat before {};
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        std::string why = "not set";
        const auto got = CacheFolder::open(path, why);
        EXPECT_EQ(why, c.why) << c.label;
        EXPECT_EQ(got != nullptr, c.why.empty()) << c.label;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), c.why == "No such file or directory" ? -1 : 0) << c.label;
        if (got) {
            EXPECT_EQ(got->path(), path);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.label;
            EXPECT_EQ(got->write("a.wav", to_bytes("x")), "") << c.label;
        } else if (existed) {
            EXPECT_EQ(st.st_mode, before.st_mode) << c.label << ": a refused folder is left as it was";
        }
    }
}

// A folder deleted while in use is made again at its next use and checked as at the start. One
// made meanwhile by another user (open to all, with an entry planted in it) is never used: no
// entry is served from it, nothing is written into it, and the refusal is printed once per change
// of what is there, not per use. Once a good folder is back, the cache works again.
TEST_F(CacheStoreTest, AFolderDeletedWhileInUseIsMadeAgainAndCheckedAsAtTheStart) {
    const std::string path = dir + "/tts_cache";
    std::string why;
    auto cache = CacheFolder::open(path, why);
    ASSERT_TRUE(cache) << why;
    CacheStore store(cache);
    run_sync(store.write_and_wait("a.wav", audio_of("first")));
    EXPECT_EQ(read_placed(store, "a.wav", 100).content, "first");

    // Deleted: emptied, and made again at once.
    fs::remove_all(path);
    EXPECT_FALSE(read_placed(store, "a.wav", 100).content);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    run_sync(store.write_and_wait("b.wav", audio_of("second")));
    EXPECT_EQ(contents(path + "/b.wav"), "second");

    if (!can_chown()) GTEST_SKIP() << "another user's folder needs root here";
    const std::string planted = "planted";
    auto plant_foreign = [&] {
        fs::remove_all(path);
        fs::create_directory(path);
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        std::ofstream(path + "/k.wav") << planted;
        ASSERT_EQ(::chown((path + "/k.wav").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    plant_foreign();
    {
        test::StdoutCapture out;
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(read_placed(store, "k.wav", 100).content) << i;
            EXPECT_FALSE(run_sync(store.read("k.wav", 100, true))) << i;
            run_sync(store.write_and_wait("c" + std::to_string(i) + ".wav", audio_of("not there")));
        }
        EXPECT_EQ(out.lines(), std::vector<std::string>{"缓存目录不可用，本次运行不使用缓存: " + path +
                                                        ": is owned by another user (uid 65534)"});
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"k.wav"});
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);  // not ours: left alone

    // Another change: a link to a folder of ours is refused in its turn, and said so once.
    fs::remove_all(path);
    fs::create_directory(dir + "/elsewhere");
    fs::create_directory_symlink(dir + "/elsewhere", path);
    {
        test::StdoutCapture out;
        run_sync(store.write_and_wait("d.wav", audio_of("not there")));
        EXPECT_FALSE(read_placed(store, "d.wav", 100).content);
        EXPECT_EQ(out.lines(), std::vector<std::string>{"缓存目录不可用，本次运行不使用缓存: " + path +
                                                        ": is a symbolic link"});
    }
    EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));

    // Gone again: a good folder is made, used, and nothing more is said.
    fs::remove(path);
    test::StdoutCapture out;
    run_sync(store.write_and_wait("e.wav", audio_of("back")));
    EXPECT_EQ(read_placed(store, "e.wav", 100).content, "back");
    EXPECT_EQ(contents(path + "/e.wav"), "back");
    // A folder replaced while the old one is still held: the old one is used while it exists.
    plant_foreign();
    EXPECT_FALSE(read_placed(store, "k.wav", 100).content);
    EXPECT_EQ(out.lines().size(), 1u);
}

// Our own temporaries left by a run killed in the middle of a write are removed when the folder is
// opened, once older than a minute (a younger one may be another service's write in progress: it
// goes at a write after it has aged); nothing else is touched.
TEST_F(CacheStoreTest, StaleTemporariesOfOursAreCleared) {
    const std::string key(32, 'a'), path = dir + "/tts_cache";
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
    enum Kind { file, folder_, link, foreign };
    struct Case {
        std::string name;
        Kind kind;
        std::chrono::milliseconds age;
        bool gone_at_open, gone_after_a_write;
    };
    using std::chrono::milliseconds;
    const milliseconds old{120'000}, young{kStaleTemporaryNs / 1'000'000 - 300};
    std::vector<Case> cases{
        {temporary_name(key + ".wav"), file, old, true, true},
        {temporary_name(key + ".wav"), file, young, false, true},
        {temporary_name(key + ".wav"), file, milliseconds(0), false, false},
        {temporary_name(key + ".marks.json"), file, old, true, true},
        {key + ".marks.json", file, old, false, false},
        {key + ".wav", file, old, false, false},
        {key + ".wav.tmp", file, old, false, false},
        {"notes.wav.0123456789abcdef.tmp", file, old, false, false},
        {temporary_name(key + ".wav"), folder_, old, false, false},
        {temporary_name(key + ".wav"), link, old, false, false},
    };
    if (can_chown()) cases.push_back({temporary_name(key + ".wav"), foreign, old, false, false});
    for (const auto& c : cases) {
        const std::string p = path + "/" + c.name;
        if (c.kind == folder_) {
            fs::create_directory(p);
        } else if (c.kind == link) {
            fs::create_symlink(dir + "/nowhere", p);
        } else {
            std::ofstream(p) << "partial";
        }
        if (c.kind == foreign) {
            ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
        }
        set_age(p, c.age);
    }
    auto left = [&](const Case& c) {
        return fs::symlink_status(path + "/" + c.name).type() != fs::file_type::not_found;
    };
    std::string why;
    auto cache = CacheFolder::open(path, why);
    ASSERT_TRUE(cache) << why;
    for (const auto& c : cases) EXPECT_EQ(left(c), !c.gone_at_open) << c.name << " at open";
    ::usleep(500'000);
    EXPECT_EQ(cache->write(key + ".wav", to_bytes("whole")), "");
    for (const auto& c : cases) EXPECT_EQ(left(c), !c.gone_after_a_write) << c.name << " after a write";
    EXPECT_EQ(contents(path + "/" + key + ".wav"), "whole");
}

// A failed write says why and leaves nothing behind, in memory or on disk.
TEST_F(CacheStoreTest, FailedWriteIsPrintedAndForgotten) {
    const std::string path = dir + "/taken.wav";
    fs::create_directory(path);
    CacheStore store(folder);
    test::StdoutCapture out;
    run_sync(store.write_and_wait("taken.wav", audio_of("lost")));
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "缓存写入失败: [Errno 21] Is a directory: '" + path + "'");
    EXPECT_FALSE(run_sync(store.read("taken.wav", 100)));
    EXPECT_EQ(temporaries(), 0u);
    // Its marks went into place first: taken back, or whatever comes to be there would have them.
    EXPECT_FALSE(fs::exists(dir + "/taken.marks.json"));
}

// Two writes of one entry at once (a speak and a play of the same text): what is left is one
// write's audio with that write's marks, never one's audio with the other's marks.
TEST_F(CacheStoreTest, ConcurrentWritesOfOneEntryLeaveAudioWithItsOwnMarks) {
    const auto marks_for = [](int writer) {
        return marks_to_text({{"word", "w" + std::to_string(writer), writer, 1}});
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                EXPECT_EQ(folder->write("same.wav", to_bytes("audio " + std::to_string(w)), marks_for(w)),
                          "");
            });
        for (auto& t : writers) t.join();
        const std::string audio = contents(dir + "/same.wav");
        ASSERT_TRUE(audio == "audio 0" || audio == "audio 1") << audio;
        ASSERT_EQ(contents(dir + "/same.marks.json"), marks_for(audio.back() - '0')) << "round " << round;
    }
    EXPECT_EQ(temporaries(), 0u);
}

// Marks live beside their entry: written with it, renamed into place just before it, read back as
// the store wrote them; an entry written as it arrives is in place whole, or not at all.
TEST_F(CacheStoreTest, MarksBesideTheirEntryAndEntriesWrittenAsTheyArrive) {
    const std::vector<SpeechMark> marks = {{"word", "你好", 0, 300}, {"sentence", "a b.", 10, 900}};
    {
        CacheStore store(folder);
        run_sync(store.write_and_wait("k.wav", audio_of("audio"), marks_to_text(marks)));
        EXPECT_EQ(contents(dir + "/k.marks.json"), marks_to_text(marks));
        EXPECT_EQ(run_sync(store.read_marks("k.wav")), marks);

        auto writer = store.begin_write("w.wav");
        writer->append("ab");
        writer->append("cd");
        EXPECT_TRUE(run_sync(writer->commit(marks_to_text(marks))));
        EXPECT_EQ(contents(dir + "/w.wav"), "abcd");
        EXPECT_EQ(run_sync(store.read_marks("w.wav")), marks);

        // Dropped before its commit (a failed or cancelled speak): its temporary goes.
        auto dropped = store.begin_write("d.wav");
        dropped->append("partial");
        dropped.reset();

        // The marks cannot go into place: neither does the entry, and the failure is printed.
        fs::create_directory(dir + "/f.marks.json");
        test::StdoutCapture out;
        auto failing = store.begin_write("f.wav");
        failing->append("never placed");
        EXPECT_FALSE(run_sync(failing->commit("[]")));
        const auto lines = out.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("缓存写入失败: ", 0), 0u) << lines[0];
        EXPECT_FALSE(fs::exists(dir + "/f.wav"));

        // No marks file, or one that is not marks: none.
        std::ofstream(dir + "/bare.wav") << "x";
        std::ofstream(dir + "/bad.wav") << "x";
        std::ofstream(dir + "/bad.marks.json") << "[{\"type\":1}]";
        EXPECT_EQ(run_sync(store.read_marks("bare.wav")), std::nullopt);
        EXPECT_EQ(run_sync(store.read_marks("bad.wav")), std::nullopt);
    }  // the store's end waits for its threads
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_FALSE(fs::exists(dir + "/d.wav"));
}

}  // namespace
