// Every device scan and every entry initialises and terminates PortAudio. With the system's ALSA
// configuration that loads ALSA's plugin modules (pulse, jack, a52 with libavcodec, ...) each time;
// a module loaded afresh each time leaked its constructors' allocations, about 12 KB a time. Here
// the modules must stay loaded, memory must stay flat, and the configuration must still be read
// afresh (a device added later is listed at once).
#include <link.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include "playback/async_audio_player.hpp"
#include "playback/portaudio_output.hpp"
#include "playback_test_support.hpp"

using namespace std::chrono_literals;
using ns::Json;

namespace {

// The system's configuration plus a user's .asoundrc with file sinks; no sound server is reachable.
class UserConfig : public ::testing::Environment {
public:
    static inline pbtest::TempDir* dir = nullptr;
    static pbtest::fs::path asoundrc() { return dir->path / "home" / ".asoundrc"; }
    static std::string sink(const std::string& pcm, const std::string& file) {
        return "pcm." + pcm + " { type file; slave.pcm \"null\"; file \"" + (dir->path / file).string() +
               "\"; format \"raw\" }\n";
    }

    void SetUp() override {
        dir = new pbtest::TempDir;
        pbtest::fs::create_directories(dir->path / "home");
        pbtest::write_file(asoundrc(), "pcm.null { type null }\n" + sink("!default", "default.raw"));
        setenv("HOME", (dir->path / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir->path.c_str(), 1);
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("PULSE_SERVER");
    }
    void TearDown() override {
        delete dir;
        dir = nullptr;
    }
};
[[maybe_unused]] auto* const config = ::testing::AddGlobalTestEnvironment(new UserConfig);

bool is_alsa_module(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return slash && std::strncmp(slash + 1, "libasound_module_", 17) == 0;
}

std::set<std::string> loaded_alsa_modules() {
    std::set<std::string> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* p) {
            if (is_alsa_module(info->dlpi_name))
                static_cast<std::set<std::string>*>(p)->insert(info->dlpi_name);
            return 0;
        },
        &out);
    return out;
}

// Whether this system has plugin modules for ALSA to load: Debian keeps them in alsa-lib/ beside libasound.
bool alsa_has_plugin_modules() {
    std::string libasound;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* p) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/libasound.so"))
                *static_cast<std::string*>(p) = info->dlpi_name;
            return 0;
        },
        &libasound);
    if (libasound.empty()) return false;
    std::error_code ec;
    for (const auto& e :
         pbtest::fs::directory_iterator(pbtest::fs::path(libasound).parent_path() / "alsa-lib", ec))
        if (is_alsa_module(e.path().c_str())) return true;
    return false;
}

// One use of PortAudio each, returning the modules loaded while it was initialised.
std::set<std::string> scan_once() {
    ns::PortAudioDeviceSource source;
    auto scan = source.scan();
    for (int i = 0; i < scan->device_count(); ++i) scan->test_open(i);
    return loaded_alsa_modules();
}

std::set<std::string> play_entry_once() {
    ns::PortAudioOutput output;
    auto stream = output.open(1, 8000, std::nullopt);
    const auto pcm = pbtest::as_bytes(pbtest::ramp(160));
    stream->write(pcm.data(), pcm.size());
    auto during = loaded_alsa_modules();
    const std::atomic<bool> stop{true};  // the file sink never reports its buffer drained
    stream->finish(stop);
    return during;
}

struct Use {
    const char* name;
    std::function<std::set<std::string>()> run;
};
const Use kUses[] = {{"device scan", scan_once}, {"entry", play_entry_once}};

// Runs in a fresh process, so that no earlier use has loaded anything.
void check_modules_kept(const Use& use) {
    const auto during = use.run();
    const auto after = loaded_alsa_modules();
    if (during.empty()) {
        std::fprintf(stderr, "%s: no ALSA plugin module was loaded\n", use.name);
        std::_Exit(2);
    }
    for (const auto& m : during)
        if (!after.count(m)) {
            std::fprintf(stderr, "%s: %s was unloaded at Pa_Terminate\n", use.name, m.c_str());
            std::_Exit(1);
        }
    std::_Exit(0);
}

TEST(PortAudioResidentModules, ModulesLoadedByAScanOrAnEntryStayLoaded) {
    if (!alsa_has_plugin_modules()) GTEST_SKIP() << "no ALSA plugin modules are installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& use : kUses) {
        SCOPED_TRACE(use.name);
        EXPECT_EXIT(check_modules_kept(use), testing::ExitedWithCode(0), "");
    }
}

std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

TEST(PortAudioResidentModules, MemoryStaysFlatAcrossScansAndEntries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps the heap";
#endif
    if (!alsa_has_plugin_modules()) GTEST_SKIP() << "no ALSA plugin modules are installed";
    // About 12 KB a use leaked before: 3.6 MB over the scans, 1.2 MB over the entries.
    constexpr std::size_t kBound = 400 * 1024;
    struct {
        const Use& use;
        int times;
    } cases[] = {{kUses[0], 300}, {kUses[1], 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use.name);
        for (int i = 0; i < 3; ++i) c.use.run();
        const std::size_t before = heap_in_use();
        for (int i = 0; i < c.times; ++i) c.use.run();
        const std::size_t after = heap_in_use();
        EXPECT_LT(after > before ? after - before : 0, kBound) << c.times << " uses";
    }
}

// The configuration is still read afresh: a device that appears in it is listed by the next scan,
// and becomes choosable after a refresh.
TEST(PortAudioResidentModules, ADeviceAddedLaterIsListedAtOnce) {
    ns::asio::io_context io;
    ns::asio::thread_pool pool{1};
    ns::AsyncAudioPlayer player(io.get_executor(), pool);
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& d : player.list_audio_devices()) out.insert(d["name"].get<std::string>());
        return out;
    };
    const auto first = names();
    ASSERT_FALSE(first.count("nsdev_later"));

    std::ofstream(UserConfig::asoundrc(), std::ios::app) << UserConfig::sink("nsdev_later", "later.raw");
    Json added;
    for (const auto& d : player.list_audio_devices())
        if (d["name"] == "nsdev_later") added = d;
    ASSERT_FALSE(added.is_null()) << player.list_audio_devices().dump();
    EXPECT_FALSE(player.is_valid_device(added["device_id"]));
    player.refresh_devices();
    EXPECT_TRUE(player.is_valid_device(added["device_id"]));
    EXPECT_TRUE(player.set_default_device(added["device_id"]));
    pool.join();
}

}  // namespace
