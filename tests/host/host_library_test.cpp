// The public host library (native_service/host.hpp) against the real service, and against a
// scripted peer for the reset handshake. Only the public header is used here, as a host would.
#include "native_service/host.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>

// Large allocations, counted while a test watches: the library's own go through this operator
// new too, so a copy of a large payload anywhere shows up as a second one.
namespace big_allocations {
// SIZE_MAX keeps the counting off: a request that large fails in malloc and throws before it
// reaches the comparison. A test arms it by storing a size here and disarms it by putting SIZE_MAX
// back.
std::atomic<std::size_t> from{SIZE_MAX};
std::atomic<int> count{0};
std::atomic<void*> last{nullptr};
}  // namespace big_allocations

// Replaces the allocation function for the whole test program, the library included. malloc(0) may
// return null, which would be taken for failure below, so an empty request asks for one byte.
void* operator new(std::size_t n) {
    void* p = std::malloc(n > 0 ? n : 1);
    if (!p) throw std::bad_alloc();
    // Any thread may allocate while a test watches, so the three values are atomics. The count and
    // the address are stored one after the other, not as a pair: read them together once the
    // allocating work is over.
    if (n >= big_allocations::from) {
        ++big_allocations::count;
        big_allocations::last = p;
    }
    return p;
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must hand it to free. Replacing new without these would mix two allocators.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using native_service::Bytes;
using native_service::Callbacks;
using native_service::CallError;
using native_service::Content;
using native_service::ContentType;
using native_service::Host;
using native_service::Json;

// Generous: the suite runs in parallel and under sanitizers on a small machine.
constexpr std::chrono::milliseconds kWait = 30s;

// Without NS_BUILD_DIR the programs are looked for in the current directory.
std::string build_dir() {
    const char* d = std::getenv("NS_BUILD_DIR");
    return d ? d : ".";
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/nshost.XXXXXX";  // short: a socket path must stay under 108 bytes
        // mkdtemp writes the generated name over the X's, which is why the template is a local
        // array and not a pointer to a literal.
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A file that cannot be opened gives empty Bytes and no error, so a failed sox run is caught by
// the check on its exit status and not here.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Everything the callbacks saw, for the test's thread.
struct Seen {
    // Guards the lists and the counter below, which callbacks change while the test's thread reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> notifications;  // from the generic callback
    std::vector<std::string> typed;                           // from the per-name callbacks
    std::vector<Content> events;
    int closed = 0;

    // The condition runs with the mutex held, so it may read the lists directly but must not lock
    // the mutex again, as data_of() does. Returns the condition's last value, hence false when the
    // limit passes with it still unmet.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    // Changes made from callbacks go through here, so that a thread in wait() is woken to test its
    // condition again. Notifying after the lock is released spares the woken thread from blocking
    // on it at once.
    void add(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// The callbacks keep a reference to seen, so it has to outlive the host they are given to. The
// owners below declare their Seen before their Host, which makes the host go first.
Callbacks recording(Seen& seen) {
    Callbacks cb;
    // Makes one callback per name that records just the name; the data is kept by the generic
    // callback. The name is held as a pointer, so pass string literals.
    auto typed = [&seen](const char* name) {
        return [&seen, name](const Json&) { seen.add([&] { seen.typed.push_back(name); }); };
    };
    cb.playback_add = typed("add");
    cb.playback_start = typed("start");
    cb.playback_ended = typed("ended");
    cb.playback_paused = typed("paused");
    cb.playback_resumed = typed("resumed");
    cb.playback_boundary = typed("boundary");
    cb.speak_failed = typed("speak_failed");
    cb.websocket_event = typed("websocket");
    cb.notification = [&seen](const std::string& name, const Json& data) {
        seen.add([&] { seen.notifications.emplace_back(name, data); });
    };
    cb.event = [&seen](const Content& c) { seen.add([&] { seen.events.push_back(c); }); };
    // Counted and not merely flagged, so that tests can ask for the value 1.
    cb.closed = [&seen] { seen.add([&] { ++seen.closed; }); };
    return cb;
}

// The real service with ALSA playing into files of the test's own, so sounds really play.
class HostLibrary : public ::testing::Test {
protected:
    // The default device becomes ALSA's file plugin over a null slave: samples are written to
    // out.raw and no sound card is needed. The same text goes to both places the service is
    // pointed at, its HOME and ALSA_CONFIG_PATH.
    void SetUp() override {
        const std::string conf =
            "pcm.null { type null }\npcm.!default { type file; slave.pcm \"null\"; file \"" + dir.path +
            "/out.raw\"; format \"raw\" }\n";
        std::filesystem::create_directories(dir.path + "/home");
        std::ofstream(dir.path + "/home/.asoundrc") << conf;
        std::ofstream(dir.path + "/asound.conf") << conf;
    }

    native_service::ServiceOptions service_options() {
        native_service::ServiceOptions o;
        o.program = build_dir() + "/native_service";
        o.cwd = dir.path;
        o.env["HOME"] = dir.path + "/home";
        o.env["ALSA_CONFIG_PATH"] = dir.path + "/asound.conf";
        // A sanitizer build of the service: ALSA's plugins leak from their own start-up code.
        std::ofstream(dir.path + "/lsan.supp") << "leak:libasound.so\n";
        // Options already in the test's environment are kept in front and joined with a colon. An
        // unset or empty variable adds neither text nor colon, so the value does not start with a
        // separator.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const char* lsan = std::getenv("LSAN_OPTIONS");
        o.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0";
        o.env["LSAN_OPTIONS"] = (lsan && *lsan ? std::string(lsan) + ":" : "") + "suppressions=" + dir.path +
                                "/lsan.supp:print_suppressions=0";
        // The lines are kept under their own mutex and printed by TearDown() only if the test
        // failed.
        o.console = [this](const std::string& line, bool is_stderr) {
            std::lock_guard lock(console_mutex);
            console.push_back((is_stderr ? "[stderr] " : "") + line);
        };
        return o;
    }

    // The callbacks are set before the service is started, so that its greeting is recorded.
    // Entries of env override those of service_options(). A failed ASSERT here returns from this
    // helper only; the test body goes on.
    void start(const std::map<std::string, std::string>& env = {}) {
        host = std::make_unique<Host>(dir.path + "/h.sock");
        host->set_callbacks(recording(seen));
        auto options = service_options();
        for (const auto& [k, v] : env) options.env[k] = v;
        host->start_service(std::move(options));
        ASSERT_TRUE(host->wait_connected(kWait)) << "the service did not connect";
    }

    // The notifications of that name the generic callback saw.
    std::vector<Json> data_of(const std::string& name) {
        // Returns copies, so the caller can go through them without the lock. It takes the mutex
        // itself: calling it while holding seen.mutex would deadlock, which is why tests close
        // their locked blocks first.
        std::lock_guard lock(seen.mutex);
        std::vector<Json> out;
        for (const auto& [n, d] : seen.notifications)
            if (n == name) out.push_back(d);
        return out;
    }
    // Until both callbacks saw it: the library calls the typed one and the generic one in turn,
    // and a test may read either list next.
    bool wait_for(const std::string& typed_name, std::size_t count = 1) {
        // Translates the short names that recording() stores into the names the generic callback
        // receives. A name not listed makes at() throw, which ends the test and not in a long
        // wait.
        static const std::map<std::string, std::string> wire = {
            {"add", "playback_add"},          {"start", "playback_start"},
            {"ended", "playback_ended"},      {"paused", "playback_paused"},
            {"resumed", "playback_resumed"},  {"boundary", "playback_boundary"},
            {"speak_failed", "speak_failed"}, {"websocket", "websocket_event"}};
        const std::string& name = wire.at(typed_name);
        return seen.wait([&] {
            const auto generic = std::count_if(seen.notifications.begin(), seen.notifications.end(),
                                               [&](const auto& n) { return n.first == name; });
            return std::count(seen.typed.begin(), seen.typed.end(), typed_name) >= long(count) &&
                   generic >= long(count);
        });
    }

    void TearDown() override {
        // Closing has to end the service with status 0. A test that has closed the host itself, or
        // expects no service, clears expect_clean_exit.
        if (host && expect_clean_exit) {
            EXPECT_EQ(host->close(kWait), std::optional<int>(0)) << "service exit status";
        }
        // Comes after the close, so a wrong exit status found just above also gets the service's
        // output printed.
        if (HasFailure()) {
            std::lock_guard lock(console_mutex);
            for (const auto& l : console) std::cerr << "[service] " << l << "\n";
        }
        host.reset();
    }

    // For calls that should fail: gives the error's text. A call that succeeds is recorded as a
    // test failure and gives an empty string.
    std::string call_error(const std::string& method, const Json& params) {
        try {
            const Content reply = host->call(method, params, kWait);
            ADD_FAILURE() << method << " answered " << reply.json.dump();
        } catch (const CallError& e) {
            return e.what();
        }
        return {};
    }

    // Members are destroyed in reverse order, so the host, declared after them, goes before the
    // console list, the record and the directory that its callbacks and socket use. Keep new
    // members that callbacks touch above the host.
    TempDir dir;
    Seen seen;
    std::mutex console_mutex;
    std::vector<std::string> console;
    std::unique_ptr<Host> host;
    bool expect_clean_exit = true;
};

TEST_F(HostLibrary, GreetsAndAnswersEachKindOfContent) {
    start();
    ASSERT_TRUE(seen.wait([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events[0].type, ContentType::text);
    EXPECT_EQ(seen.events[0].json, "Hello, RPC Server!");
    EXPECT_TRUE(host->connected());

    EXPECT_EQ(host->call("getQueueCount").json, 0);
    const Content status = host->call("status");
    EXPECT_EQ(status.type, ContentType::json);
    // Members in the order the service built them.
    EXPECT_EQ(status.json.dump(), R"({"current_task":null,"queue_size":0,"max_queue_size":20,"tasks":[]})");
    // The method has no result to give, which reads as null; the status call after it shows that
    // the new limit took effect.
    EXPECT_EQ(host->call("setMaxQueueSize", Json::array({5})).json, nullptr);
    EXPECT_EQ(host->call("status").json["max_queue_size"], 5);
    // A TEXT reply reads as a JSON string, a null one as null.
    ASSERT_TRUE(host->call("setDevice", Json::array({nullptr})).json.is_boolean());
    const Content device = host->call("getDevice");
    EXPECT_TRUE(device.type == ContentType::text ? device.json.is_string() : device.json.is_null());
}

TEST_F(HostLibrary, TypedCallsSendTheirMethodAndArgumentsAndReturnTheReply) {
    start();
    // Makes 0.05 s of mono tone at 8000 samples a second, 16 bits each: 400 samples, or 800 bytes
    // after the WAV header. It is short so that playing it costs little time.
    ASSERT_EQ(
        std::system(("sox -n -r 8000 -c 1 -b 16 " + dir.path + "/tone.wav synth 0.05 sine 440").c_str()), 0);
    const Bytes wav = read_file(dir.path + "/tone.wav");
    // These calls return nothing to compare, so they need only not throw. The 7 set here is what
    // the status case below looks for.
    host->set_max_queue_size(7);
    host->refresh_devices();
    host->clear_history("nobody");
    host->cleanup_inactive_users();
    host->cleanup_inactive_users(60);
    struct Case {
        const char* what;
        std::function<Json()> call;
        // A predicate and not a fixed value, because replies such as the device list depend on the
        // machine.
        std::function<bool(const Json&)> fits;
    };
    // The order matters. The queue count must be asked for while it is still 0, before play_base64
    // adds an entry, and that entry is the first one of this service, so its reply is 1.
    const Case cases[] = {
        {"status", [&] { return host->status(); }, [](const Json& j) { return j["max_queue_size"] == 7; }},
        {"get_queue_count", [&] { return host->get_queue_count(); }, [](const Json& j) { return j == 0; }},
        {"cancel", [&] { return host->cancel(99); }, [](const Json& j) { return j == false; }},
        {"list_devices", [&] { return host->list_devices(); }, [](const Json& j) { return j.is_array(); }},
        {"set_device", [&] { return host->set_device(std::nullopt); },
         [](const Json& j) { return j.is_boolean(); }},
        {"get_device", [&] { return host->get_device(); },
         [](const Json& j) { return j.is_string() || j.is_null(); }},
        {"valid_device", [&] { return host->valid_device("no such device"); },
         [](const Json& j) { return j == false; }},
        {"play_base64 of bytes", [&] { return host->play_base64(wav, "tone"); },
         [](const Json& j) { return j == 1; }},
        {"get_all_history", [&] { return host->get_all_history(); },
         [](const Json& j) { return j == Json::array(); }},
        {"get_history", [&] { return host->get_history("nobody"); },
         [](const Json& j) { return j == Json::array(); }},
        {"get_websocket_status", [&] { return host->get_websocket_status(); },
         [](const Json& j) { return j.is_object(); }},
        {"disconnect_websocket", [&] { return host->disconnect_websocket(false); },
         [](const Json& j) { return j.is_object() && j.contains("success"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json got;
        // Under the trace above, a call that throws ends the test with its case named, before an
        // unset reply could be judged.
        ASSERT_NO_THROW(got = c.call());
        EXPECT_TRUE(c.fits(got)) << got.dump();
    }
    // The played tone's notifications came, and clear_queue() leaves nothing behind.
    ASSERT_TRUE(seen.wait([&] { return seen.typed.size() >= 2; }));
    host->clear_queue();
    EXPECT_EQ(host->get_queue_count(), 0);
    // Typed calls fail as call() does: the service's own text.
    try {
        host->set_max_queue_size(0);
        ADD_FAILURE() << "no error";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "Max queue size must be a positive integer.");
    }
    try {
        // The string form takes a data URL, where the bytes form above took the raw file. The
        // refusal names the format found in that URL.
        host->play_base64(std::string("data:audio/aiff;base64,AAAA"));
        ADD_FAILURE() << "no error";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "不支持的音频格式: aiff");
    }
}

TEST_F(HostLibrary, ErrorRepliesCarryTheServiceTextAndTheLinkGoesOn) {
    start();
    struct Case {
        const char* method;
        Json params;
        std::string error;  // the start of it
    };
    const Case cases[] = {
        {"noSuchMethod", Json::array(), "Method not found: noSuchMethod"},
        {"setMaxQueueSize", Json::array({0}), "Max queue size must be a positive integer."},
        {"cancel", Json::array(), "TypeError error: "},
        {"playBase64", Json::array({"data:audio/aiff;base64,AAAA"}), "不支持的音频格式: aiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Only the start is compared, so the TypeError case does not pin the wording that follows
        // the prefix. If the call succeeds, call_error() returns an empty string and this check
        // fails as well.
        EXPECT_TRUE(call_error(c.method, c.params).starts_with(c.error));
    }
    // A result object that holds an "error" among other members is a reply, not a failure.
    const Content ok = host->call("getWebsocketStatus");
    EXPECT_TRUE(ok.json.is_object());
    // A plain call that still gets its own answer after the failures shows that both ends are in
    // step.
    EXPECT_EQ(host->call("getQueueCount").json, 0);
}

TEST_F(HostLibrary, BinaryRequestsSmallAndLarge) {
    start();
    // The bytes spell a device name that does not exist, so the method runs and answers false:
    // binary data reached it as its argument.
    EXPECT_EQ(host->call_binary("validDevice", Bytes{'n', 'o'}).json, false);
    try {
        // The third argument is JSON sent along with the bytes. The error must still name the
        // method, so the name was read correctly in front of both.
        host->call_binary("noSuchBinary", Bytes{1, 2, 3}, Json::array({"meta"}));
        ADD_FAILURE() << "no error";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "Method not found: noSuchBinary");
    }
    // 20 MiB of data: many writes and reads on both sides, one frame.
    Bytes big(20u << 20);
    // 131 is odd, so the low byte runs through all 256 values before repeating: 0, 131, 6, 137 and
    // so on.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131);
    // The buffer is moved in, not copied, and must not be used after this line. The bounded wait
    // on the future makes a stuck transfer fail here, where a bare get() would hang.
    auto pending = host->call_binary_async("validDevice", std::move(big));
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(pending.get().json, false);
}

TEST_F(HostLibrary, PlayedSoundsRaiseTheirNotificationsInOrder) {
    start();
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + dir.path + "/tone.wav synth 0.1 sine 440").c_str()),
              0);
    const Bytes wav = read_file(dir.path + "/tone.wav");
    // get() waits for the sending, not for the playing; the notifications below tell how far the
    // sound got.
    host->send_audio(wav).get();  // a host audio event
    // The generic callback runs after the per-name one.
    ASSERT_TRUE(seen.wait([&] { return seen.notifications.size() >= 3; }));
    std::lock_guard lock(seen.mutex);
    // By the third generic notification the typed callback for it has run too, so the list is
    // complete and can be compared exactly.
    EXPECT_EQ(seen.typed, (std::vector<std::string>{"add", "start", "ended"}));
    ASSERT_EQ(seen.notifications.size(), 3u);
    EXPECT_EQ(seen.notifications[0].first, "playback_add");
    // The first notification comes while the entry is queued but not yet started: the queue holds
    // 1 and current_task is null. The next one has current_task 1, and the last finds the queue
    // empty.
    EXPECT_EQ(
        seen.notifications[0].second.dump(),
        R"({"current_task":null,"queue_size":1,"max_queue_size":20,"tasks":[{"task_id":1,"text_content":"音频数据流"}]})");
    EXPECT_EQ(seen.notifications[1].second["current_task"], 1);
    EXPECT_EQ(seen.notifications[2].second["queue_size"], 0);
    EXPECT_TRUE(std::filesystem::file_size(dir.path + "/out.raw") > 0) << "nothing played";
}

// The offline speech server, as the service's custom speech server; its URL.
class SpeechServer {
public:
    // Starts the server with port 0, which lets the system choose a free port, so parallel runs do
    // not collide. The port is then learned from the server's log, to which its standard output is
    // redirected.
    explicit SpeechServer(const std::string& dir) {
        const char* servers = std::getenv("NS_SERVERS_DIR");
        const std::string program = (servers && *servers ? servers : build_dir()) + "/speech_server";
        const std::string log = dir + "/speech.log";
        pid_ = ::fork();
        // The strings were built before the fork, so the child makes plain system calls only. If
        // the exec fails, _exit(127) ends it without running the test program's exit handlers or
        // destructors in a second process.
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execl(program.c_str(), program.c_str(), "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Looks at the log every 100 ms, up to 300 times, so for about 30 s. On failure url stays
        // empty and the constructor does not throw; the tests assert on it.
        for (int i = 0; i < 300 && url.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                const auto at = line.find("http://");
                if (line.find("listening on") != std::string::npos && at != std::string::npos)
                    url = line.substr(at);
            }
        }
    }
    ~SpeechServer() {
        // The check matters beyond tidiness: a failed fork leaves -1 here, and kill(-1) would
        // signal every process the user may signal. Waiting after the signal reaps the child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string url;

private:
    pid_t pid_ = -1;
};

TEST_F(HostLibrary, SpeakPlaysAsItArrivesWithItsBoundariesAndStoresItsMarks) {
    // A local of the test body, so this server is stopped before TearDown() closes the host and
    // its service.
    SpeechServer speech(dir.path);
    ASSERT_FALSE(speech.url.empty()) << "speech_server did not start";
    start({{"ENABLED_CUSTOM_TTS", "true"}, {"TTS_BASE_URL", speech.url}});
    const Json request = {{"text", "Each word is reported as it is heard. A second sentence."},
                          {"voice", "en-us"}};
    const Json id = host->speak(request);
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    ASSERT_TRUE(wait_for("ended"));
    {
        std::lock_guard lock(seen.mutex);
        // The boundaries fall among the other notifications in a number that depends on the text,
        // so they are left out before the order is compared.
        std::vector<std::string> order;
        for (const auto& t : seen.typed)
            if (t != "boundary") order.push_back(t);
        EXPECT_EQ(order, (std::vector<std::string>{"add", "start", "ended"}));
    }
    const auto boundaries = data_of("playback_boundary");
    ASSERT_GE(boundaries.size(), 9u) << "one a word at least";
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(std::size_t(std::count(seen.typed.begin(), seen.typed.end(), "boundary")),
                  boundaries.size())
            << "the typed callback for each";
    }
    // Rebuilds the expected marks from what was heard: each boundary without its task_id, which
    // belongs to the queue entry and not to the audio. The array comparison below also checks
    // their order.
    Json marks = Json::array();
    for (const Json& b : boundaries) {
        EXPECT_EQ(b["task_id"], id);
        EXPECT_TRUE(b["type"] == "word" || b["type"] == "sentence") << b.dump();
        EXPECT_TRUE(b["offset_ms"].is_number_integer() && b["duration_ms"].is_number_integer()) << b.dump();
        Json m = b;
        m.erase("task_id");
        marks.push_back(m);
    }
    // Stored with the audio: ttsMarks answers what the entry played, from the cache.
    EXPECT_EQ(host->tts_marks(request), marks);
    try {
        host->tts_marks(Json{{"text", ""}});
        ADD_FAILURE() << "no error";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "The text content cannot be empty.");
    }
    // speak refuses an empty text at once, with an error reply and not a speak_failed
    // notification. Its wording differs from that of tts_marks above, so each is checked by
    // itself.
    try {
        host->speak(Json{{"text", ""}});
        ADD_FAILURE() << "no error";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "Text cannot be empty.");
    }
}

TEST_F(HostLibrary, OpenEntryTakesTextInPiecesAndPausesAndResumes) {
    SpeechServer speech(dir.path);
    ASSERT_FALSE(speech.url.empty()) << "speech_server did not start";
    start({{"ENABLED_CUSTOM_TTS", "true"}, {"TTS_BASE_URL", speech.url}});
    // With an empty queue both calls answer false; neither raises an error.
    EXPECT_EQ(host->pause(), false) << "nothing plays";
    EXPECT_EQ(host->resume(), false) << "nothing is paused";
    const Json id = host->speak(Json{{"text", "Open."}, {"voice", "en-us"}, {"open", true}});
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    const auto task = id.get<std::int64_t>();
    ASSERT_TRUE(wait_for("start"));
    // An open entry waiting for text holds the queue as a playing one: it pauses.
    EXPECT_EQ(host->pause(), true);
    ASSERT_TRUE(wait_for("paused"));
    EXPECT_EQ(data_of("playback_paused").at(0)["current_task"], id);
    EXPECT_EQ(host->pause(), false) << "already paused";
    // Text is accepted while the entry is paused. The pieces carry their own spaces: without the
    // one in front of \"pieces\" in the later piece it would join \"in\" as one word.
    EXPECT_EQ(host->speak_append(task, " Text that comes in"), true);
    EXPECT_EQ(host->resume(), true);
    ASSERT_TRUE(wait_for("resumed"));
    EXPECT_EQ(data_of("playback_resumed").at(0)["current_task"], id);
    EXPECT_EQ(host->resume(), false);
    EXPECT_EQ(host->speak_append(task, " pieces, and ends."), true);
    EXPECT_EQ(host->speak_end(task), true);
    ASSERT_TRUE(wait_for("ended"));
    // The entry is gone once it has ended, and a late append or end answers false and does not
    // fail.
    EXPECT_EQ(host->speak_append(task, "late"), false);
    EXPECT_EQ(host->speak_end(task), false);
    // Joins the word boundaries and leaves out the sentence ones. The pieces must come out as one
    // run in the order they were appended, with the punctuation not part of the words.
    std::string heard;
    for (const Json& b : data_of("playback_boundary"))
        if (b["type"] == "word") heard += b["text"].get<std::string>() + " ";
    EXPECT_EQ(heard, "Open Text that comes in pieces and ends ");
}

TEST_F(HostLibrary, SpeakWhoseSynthesisFailsReportsItWithPlaysText) {
    start({{"ENABLED_CUSTOM_TTS", "true"}, {"TTS_BASE_URL", "http://127.0.0.1:9"}});  // nothing listens there
    const Json request = {{"text", "Nobody synthesizes this."}};
    // play waits for the synthesis and so fails with its error. That text is kept as the one
    // speak_failed must carry, which avoids writing the network error's wording into the test.
    std::string play_error;
    try {
        host->play(request);
        ADD_FAILURE() << "play succeeded";
    } catch (const CallError& e) {
        play_error = e.what();
    }
    // speak answers with an ID before the synthesis has been tried, so the failure can only come
    // later as a notification with that ID.
    const Json id = host->speak(request);
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    ASSERT_TRUE(wait_for("speak_failed"));
    EXPECT_EQ(data_of("speak_failed").at(0), (Json{{"task_id", id}, {"error", play_error}}));
    // A failed entry still gets its ended notification, so a host that waits for the end is not
    // left hanging.
    ASSERT_TRUE(wait_for("ended"));
    EXPECT_TRUE(data_of("playback_boundary").empty());
}

TEST_F(HostLibrary, ConcurrentCallsFromThreadsAndCallbacksEachGetTheirOwnReply) {
    start();
    // Outstanding throughout (answered after 60 s): replies are matched by ID, not by order.
    auto slow = host->call_async("simulateTimeout", Json::array({1}));
    // 4 threads of 50 calls make 200 requests over one link. Each thread sends all of its calls
    // before it reads a first answer, so many are outstanding at once.
    constexpr int kThreads = 4, kCalls = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives the join below.
        threads.emplace_back([&, t] {
            std::vector<std::pair<int, std::future<Content>>> futures;
            for (int i = 0; i < kCalls; ++i) {
                // Each call's own answer tells whose it is: the unknown method's name comes back.
                futures.emplace_back(i, host->call_async("m" + std::to_string(t) + "_" + std::to_string(i)));
            }
            for (auto& [i, f] : futures) {
                try {
                    f.get();
                    ++wrong;
                } catch (const CallError& e) {
                    // The right side is a std::string, so this compares text and not pointers.
                    // Thread 2's call 17, for example, must get back \"Method not found: m2_17\".
                    if (e.what() != "Method not found: m" + std::to_string(t) + "_" + std::to_string(i))
                        ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    // The slow call was sent first and is still unanswered after 200 others were, so replies did
    // overtake it.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

    // From a callback: the asynchronous form works, the blocking one refuses to wait for itself.
    std::promise<std::string> blocking_refused;
    std::promise<Json> nested;
    Callbacks cb;
    cb.playback_add = [&](const Json&) {
        try {
            // The limit of 1 s keeps a call that did wait from holding the link's thread for long.
            // Its Timeout would then be caught below, if it is an Error, with a text that differs
            // from the expected refusal.
            host->call("getQueueCount", Json::array(), 1s);
            blocking_refused.set_value("it waited");
        } catch (const native_service::Error& e) {
            blocking_refused.set_value(e.what());
        }
        // The completion receives either a failure or a reply, so the failure is tested before the
        // reply is read. Both ways fulfil the promise, and the test's thread learns of either.
        host->call_async("getQueueCount", Json::array(), [&](std::exception_ptr failure, Content reply) {
            if (failure) {
                nested.set_exception(failure);
            } else {
                nested.set_value(reply.json);
            }
        });
    };
    host->set_callbacks(cb);
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + dir.path + "/t.wav synth 0.05 sine 440").c_str()),
              0);
    host->send_audio(read_file(dir.path + "/t.wav")).get();
    auto refused = blocking_refused.get_future();
    ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(refused.get(), "call from a callback would wait for the link's own thread");
    auto count = nested.get_future();
    ASSERT_EQ(count.wait_for(kWait), std::future_status::ready);
    // Only the kind is checked: whether the entry still counts as queued when the nested call is
    // handled depends on timing.
    EXPECT_TRUE(count.get().is_number());
}

TEST_F(HostLibrary, BadArgumentsAndLimitsFailThatCallAlone) {
    start();
    // Text that is not UTF-8 cannot be written as JSON: refused before anything is sent.
    EXPECT_THROW(host->call("getQueueCount", Json::array({std::string("\xff\xfe")})), native_service::Error);
    // 0xC3 opens a two-byte sequence that breaks off here, so the method name is checked for UTF-8
    // like the parameters.
    EXPECT_THROW(host->call(std::string("bad\xc3"), Json::array()), native_service::Error);
    // For an event the refusal is expected when get() is called, or earlier: the whole expression
    // stands inside the check.
    EXPECT_THROW(host->send_event(Content::of_json(Json::array({std::string("\xff")}))).get(),
                 native_service::Error);
    // More than the service takes in one frame: refused here, before anything is sent.
    try {
        // 52428800 bytes are 50 * 1048576, 50 MiB of data alone, before the other fields of the
        // message are added.
        host->call_binary("validDevice", Bytes(52428800));
        ADD_FAILURE() << "no error";
    } catch (const native_service::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Message too large for the link: ")) << e.what();
    }
    // No reply within the limit: Timeout, and the late reply goes nowhere.
    EXPECT_THROW(host->call("simulateTimeout", Json::array({1}), 100ms), native_service::Timeout);
    // After the refusals and the timeout the link must still answer an ordinary call with its own
    // reply.
    EXPECT_EQ(host->call("getQueueCount").json, 0);
}

TEST_F(HostLibrary, CloseEndsTheServiceAndFailsWhatIsStillWaiting) {
    start();
    auto waiting = host->call_async("simulateTimeout", Json::array({1}));  // answers after 60 s
    EXPECT_EQ(host->call("getQueueCount").json, 0);                        // it is being handled by now
    EXPECT_EQ(host->close(kWait), std::optional<int>(0));
    EXPECT_TRUE(host->closed());
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    // The call left waiting ends with an error soon after the close; its future is not left
    // unready until the 60 s are over.
    EXPECT_THROW(waiting.get(), native_service::Error);
    EXPECT_TRUE(seen.wait([&] { return seen.closed == 1; }));
    EXPECT_THROW(host->call("getQueueCount"), native_service::Error);
    // Sending after the close fails as calling does, and the exit status remains available after
    // that.
    EXPECT_THROW(host->send_audio(Bytes{1}).get(), native_service::Error);
    EXPECT_EQ(host->service_exit_status(), std::optional<int>(0));
    // The host was closed in the test body, so TearDown() must not close it again and check the
    // result.
    expect_clean_exit = false;
}

TEST_F(HostLibrary, ServiceThatEndsBeforeConnectingIsReported) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // The first case writes to standard error, and that line is added to the message after a
    // colon. The second writes nothing and kills its own shell with signal 9, reported the shell's
    // way as 128 + 9 = 137.
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo 'no luck' >&2; exit 3"},
         "the service exited with status 3 before it connected: no luck"},
        {{"/bin/sh", "-c", "kill -9 $$"}, "the service exited with status 137 before it connected"},
    };
    for (const auto& c : cases) {
        Host h(dir.path + "/x.sock");
        native_service::ServiceOptions o;
        o.program = c.argv[0];
        // The first element is the program itself, so the arguments begin with the second.
        o.args.assign(c.argv.begin() + 1, c.argv.end());
        h.start_service(o);
        try {
            h.wait_connected(kWait);
            ADD_FAILURE() << "no error";
        } catch (const native_service::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    Host h(dir.path + "/y.sock");
    native_service::ServiceOptions missing;
    missing.program = dir.path + "/no-such-program";
    EXPECT_THROW(h.start_service(missing), native_service::Error);
    // The limit is short because it is expected to run out: unlike the cases above, no service was
    // started whose exit could be reported.
    EXPECT_FALSE(h.wait_connected(50ms));  // nothing started, nobody came
    expect_clean_exit = false;
}

// ---- the reset handshake against a scripted service, byte for byte ----

std::uint32_t zcrc(const Bytes& b) {
    return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}
// Lowest byte first, whatever the machine's own order: 60000000 is 0x03938700 and is written as 00
// 87 93 03.
void put_le(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A frame is the payload's length, the CRC of those four length bytes, the payload, and the
// payload's CRC, which adds 12 bytes. The first CRC must be taken while out holds nothing but the
// length.
Bytes frame(const Bytes& payload) {
    Bytes out;
    put_le(out, static_cast<std::uint32_t>(payload.size()));
    put_le(out, zcrc(out));
    out.insert(out.end(), payload.begin(), payload.end());
    put_le(out, zcrc(payload));
    return out;
}
Bytes text_event(const std::string& text) {
    // An event starts with 2 and a content type, here 0 for text. Growing to 18 bytes fills the 16
    // bytes of the ID with 7, and the text follows.
    Bytes p{2, 0};
    p.resize(18, 7);
    p.insert(p.end(), text.begin(), text.end());
    return frame(p);
}
// Five bytes of payload, four markers and the code, in an ordinary frame: 12 + 5 = 17 bytes, the
// number the tests read.
Bytes error_packet(std::uint8_t code) { return frame({0xEE, 0xEE, 0xEE, 0xEE, code}); }
// Four 0xFF bytes, the length 13 in little-endian order and the 13 letters make 21 bytes. There is
// no frame around it and no CRC, so read it with receive(21), not with read_payload().
Bytes reset_confirm() {
    Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 13, 0, 0, 0};
    for (char c : std::string("RESET_CONFIRM")) b.push_back(static_cast<std::uint8_t>(c));
    return b;
}

// The service's end as a plain socket.
struct Peer {
    int fd = -1;
    explicit Peer(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
    }
    ~Peer() { ::close(fd); }
    // MSG_NOSIGNAL turns a closed connection into an error that the check reports; otherwise
    // SIGPIPE would end the test program. A send that takes only part of the bytes fails the check
    // too.
    void send(const Bytes& b) const {
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    // Exactly n bytes, or what came before the limit.
    Bytes receive(std::size_t n) const {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            // Polls for 100 ms at a time, so that the deadline is looked at even when nothing
            // arrives.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[65536];
            // Asks for no more than is still missing, so bytes of the next message stay in the
            // socket for the next call. An end of the connection or an error stops the loop and
            // returns what has come.
            const auto k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (k <= 0) break;
            out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
};

// The inverse of put_le(). The caller makes sure that four bytes are there from at on. The top
// byte is made unsigned before its shift, so a value of 0x80 or more does not reach the sign bit
// of an int.
std::uint32_t le(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// The payload of the next frame the host sends.
Bytes read_payload(const Peer& peer) {
    // Reads the length and its CRC, then the payload and its CRC, and cuts the last four bytes
    // off. The CRCs are not compared. Empty Bytes mean that the frame did not come in full, or
    // that its payload was empty.
    const Bytes head = peer.receive(8);
    if (head.size() < 8) return {};
    const Bytes rest = peer.receive(le(head, 0) + 4);
    if (rest.size() < 4) return {};
    return Bytes(rest.begin(), rest.end() - 4);
}

// A reply starts with 1 and its content type, then repeats the request's ID so that the host can
// find the call. With a 16-byte ID the content begins at offset 18.
Bytes response(const Bytes& id, std::uint8_t content_type, const Bytes& content) {
    Bytes p{1, content_type};
    p.insert(p.end(), id.begin(), id.end());
    p.insert(p.end(), content.begin(), content.end());
    return p;
}

// A host connected to a scripted service that has greeted it; the link log collected.
struct ScriptedLink {
    // The order of the members is the order of the setup: the directory for the socket, the two
    // records that callbacks write to, the host, and then the peer, which can connect only once
    // the host's socket exists.
    TempDir dir;
    Seen log;
    Seen seen;
    Host host{dir.path + "/s.sock"};
    Peer peer{host.socket_path()};

    ScriptedLink() {
        native_service::set_link_log(
            [this](const std::string& line) { log.add([&] { log.typed.push_back(line); }); });
        host.set_callbacks(recording(seen));
        // Sent after the callbacks are set, so the greeting becomes the first recorded event. The
        // constructor then waits, so tests begin with a connected host.
        peer.send(text_event("Hello, RPC Server!"));
        if (!host.wait_connected(kWait)) throw std::runtime_error("no greeting");
    }
    // The log function is set for the whole library and holds this object's address, so it is
    // removed before the members, the host among them, are destroyed.
    ~ScriptedLink() { native_service::set_link_log(nullptr); }

    // Waits for a line that matches as a whole, not in part, and gives false after kWait.
    bool logged(const std::string& line) {
        return log.wait(
            [&] { return std::find(log.typed.begin(), log.typed.end(), line) != log.typed.end(); });
    }
    // The ID of the request the host sends next.
    Bytes next_request_id() {
        const Bytes p = read_payload(peer);
        // Requests start with 0, and the ID is bytes 2 to 17. Any other kind of message, or none
        // in time, gives an empty ID, so tests check for 16 bytes first.
        return p.size() >= 18 && p[0] == 0 ? Bytes(p.begin() + 2, p.begin() + 18) : Bytes();
    }
    bool event_arrives(const std::string& text) {
        return seen.wait([&] {
            return std::any_of(seen.events.begin(), seen.events.end(),
                               [&](const Content& c) { return c.json == text; });
        });
    }
};

template <class T>
std::string failure_of(std::future<T>& f) {
    // The two bracketed texts stand for no answer in time and for success, so a comparison with
    // the expected error shows which of them happened. Exceptions other than the library's Error
    // pass through to the test.
    if (f.wait_for(kWait) != std::future_status::ready) return "(still waiting)";
    try {
        f.get();
        return "(no failure)";
    } catch (const native_service::Error& e) {
        return e.what();
    }
}

TEST(HostLibraryReset, BothDirectionsAsTheServiceExpects) {
    TempDir dir;
    Seen log;  // the link log's lines
    native_service::set_link_log(
        [&](const std::string& line) { log.add([&] { log.typed.push_back(line); }); });
    // Takes the log function away on each way out, a failed ASSERT included. It is declared after
    // log and before the host, so the host is destroyed first and may still log to a live record.
    struct Unset {
        ~Unset() { native_service::set_link_log(nullptr); }
    } unset;
    auto logged = [&](const std::string& line) {
        return log.wait(
            [&] { return std::find(log.typed.begin(), log.typed.end(), line) != log.typed.end(); });
    };
    Seen seen;
    Host host(dir.path + "/r.sock");
    host.set_callbacks(recording(seen));
    Peer peer(host.socket_path());
    peer.send(text_event("Hello, RPC Server!"));
    ASSERT_TRUE(host.wait_connected(kWait));

    // The service found damage: whatever its code, the host answers RESET_CONFIRM, unframed.
    for (std::uint8_t code : {1, 2, 3, 9}) {
        SCOPED_TRACE(int(code));
        peer.send(error_packet(code));
        EXPECT_EQ(peer.receive(21), reset_confirm());
    }
    EXPECT_TRUE(logged("Received error packet: BUFFER_OVERFLOW"));

    // The host finds a damaged length header: it sends LENGTH_CRC_FAILED and drops what comes
    // until the service's RESET_CONFIRM. (Each send waits for the one before to be read: a read
    // that holds RESET_CONFIRM is dropped whole after it, as the service's own stream does.)
    Bytes damaged;
    // A length of 10 with a CRC field of 0, which is not the CRC of those four bytes. No payload
    // follows: the host has to object on the strength of the 8 header bytes alone.
    put_le(damaged, 10);
    put_le(damaged, 0);
    peer.send(damaged);
    EXPECT_EQ(peer.receive(17), error_packet(1));
    peer.send(text_event("dropped while waiting"));
    EXPECT_TRUE(logged("[MessageStream] Dropping non-protocol data in protocol mode"));
    peer.send(reset_confirm());
    EXPECT_TRUE(logged("Received reset confirmation"));
    peer.send(text_event("after the reset"));
    ASSERT_TRUE(seen.wait([&] { return seen.events.size() >= 2; }));
    {
        std::lock_guard lock(seen.mutex);
        // Exactly two, the greeting and the last text: the well-formed event sent during the wait
        // was dropped, not delivered late.
        ASSERT_EQ(seen.events.size(), 2u);
        EXPECT_EQ(seen.events[1].json, "after the reset");
    }

    // The peer going away ends the link and fails a call still waiting.
    auto waiting = host.call_async("neverAnswered");
    ::shutdown(peer.fd, SHUT_RDWR);
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    EXPECT_THROW(waiting.get(), native_service::Error);
    EXPECT_TRUE(host.wait_closed(kWait));
    EXPECT_TRUE(seen.wait([&] { return seen.closed == 1; }));
}

TEST(HostLibraryReset, DamagedReplyFailsItsCallAndTheServiceConfirmationIsReadAsAProtocolMessage) {
    ScriptedLink link;
    auto call = link.host.call_async("status");
    const Bytes id = link.next_request_id();
    ASSERT_EQ(id.size(), 16u);
    Bytes reply = frame(response(id, 1, Bytes{'{', '}'}));
    // Changes only the last byte of the frame. The length header stays valid and the ID inside the
    // payload stays readable, so the damage can be charged to the one call, and the error packet
    // has code 2, not 1.
    reply.back() ^= 0xFF;  // the payload's CRC
    link.peer.send(reply);
    EXPECT_EQ(link.peer.receive(17), error_packet(2));
    EXPECT_EQ(failure_of(call), "the reply was damaged on the link (CRC mismatch)");
    // The service answers with RESET_CONFIRM between frames: taken as a confirmation, not as a
    // damaged length header (which would cost another round of the handshake).
    link.peer.send(reset_confirm());
    EXPECT_TRUE(link.logged("Received reset confirmation"));
    link.peer.send(text_event("after the confirmation"));
    EXPECT_TRUE(link.event_arrives("after the confirmation"));
    // The future is kept because the test needs only the request to be sent; this call gets no
    // answer.
    auto next = link.host.call_async("getQueueCount");
    EXPECT_EQ(link.next_request_id().size(), 16u)
        << "the host's next frame is its request, not an error packet";
}

TEST(HostLibraryReset, OverlongLengthIsReportedAndAnErrorPacketWhileWaitingIsAnswered) {
    ScriptedLink link;
    Bytes header;
    // 60000000 is above the 52428800 bytes of 50 MiB that the host refuses to send. The CRC is
    // correct, so the length itself is what must be objected to, before any payload.
    put_le(header, 60000000);
    put_le(header, zcrc(header));
    link.peer.send(header);
    // No code means "too long": BUFFER_OVERFLOW, so that the service confirms.
    EXPECT_EQ(link.peer.receive(17), error_packet(3));
    EXPECT_TRUE(link.logged("[MessageStream] Invalid length header: 60000000"));
    // The service found damage at the same time and waits too: its packet is answered, and both
    // ends are out of the handshake.
    link.peer.send(error_packet(1));
    EXPECT_EQ(link.peer.receive(21), reset_confirm());
    link.peer.send(text_event("both ends clean"));
    EXPECT_TRUE(link.event_arrives("both ends clean"));
}

TEST(HostLibraryReset, TheServiceResettingGivesUpWhatWasNotYetWritten) {
    ScriptedLink link;
    // The service reads nothing: the first frame's write blocks part way, the others queue.
    const std::size_t big = 40u << 20;
    auto writing = link.host.send_audio(Bytes(big, 0x11));
    // Waits until the first bytes can be read but leaves them there. Only then is that frame known
    // to be under way; queued any earlier, the other two or the reset could overtake the state the
    // test needs.
    pollfd p{link.peer.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the first frame is being written";
    auto queued_event = link.host.send_event(Content::of_text("queued"));
    auto queued_call = link.host.call_async("queuedCall");
    link.peer.send(error_packet(2));
    EXPECT_EQ(failure_of(queued_event), "Send operation cancelled due to reset");
    EXPECT_EQ(failure_of(queued_call), "Send operation cancelled due to reset");
    // The frame under way is finished, then RESET_CONFIRM follows it, unframed.
    const Bytes written = read_payload(link.peer);
    EXPECT_EQ(written.size(), 18 + big);
    EXPECT_EQ(writing.wait_for(kWait), std::future_status::ready);
    EXPECT_NO_THROW(writing.get());
    EXPECT_EQ(link.peer.receive(21), reset_confirm());
}

TEST(HostLibraryReply, BinaryReplyIsHandedOverInTheStorageItWasReadInto) {
    ScriptedLink link;
    const std::size_t size = 16u << 20;
    Bytes audio(size);
    for (std::size_t i = 0; i < size; ++i) audio[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes reply = frame(response(Bytes(16, 0), 2, audio));  // its ID filled in below

    Bytes got;
    std::string failure;
    // tts blocks until its reply has come, and this thread has to play the service meanwhile. The
    // results are read only after the join.
    std::thread caller([&] {
        try {
            got = link.host.tts(Json{{"text", "x"}});
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    const Bytes id = link.next_request_id();
    ASSERT_EQ(id.size(), 16u);
    // The ID starts after the 8 header bytes and the 2 type bytes. It replaces 16 zero bytes, so
    // the length and its CRC stay right and only the payload's CRC must be computed again.
    std::copy(id.begin(), id.end(), reply.begin() + 8 + 2);
    const Bytes payload(reply.begin() + 8, reply.end() - 4);
    const std::uint32_t crc = zcrc(payload);
    for (int i = 0; i < 4; ++i) reply[reply.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));

    // Counting starts after the test has made its own large buffers, the payload copy above
    // included, and ends after the join, so what is counted comes from receiving the reply. The
    // count is cleared before the threshold is set.
    big_allocations::count = 0;
    big_allocations::from = size;
    link.peer.send(reply);
    caller.join();
    big_allocations::from = SIZE_MAX;
    ASSERT_EQ(failure, "");
    // One allocation of that size on the host's side, the decoder's, and the reply is in it.
    EXPECT_EQ(big_allocations::count.load(), 1);
    // Equal addresses show that the buffer was moved all the way to the caller; a copy would also
    // have raised the count to 2.
    EXPECT_EQ(static_cast<void*>(got.data()), big_allocations::last.load());
    EXPECT_TRUE(got == audio);

    // A reply of the wrong kind for a typed call.
    std::thread wrong([&] {
        try {
            link.host.tts_generate(Json{{"text", "x"}});
        } catch (const native_service::Error& e) {
            failure = e.what();
        }
    });
    const Bytes id2 = link.next_request_id();
    // Content type 1 marks JSON, so this is a sound reply that answers the call, only not with the
    // bytes that tts_generate has to return. The error quotes the JSON it got.
    link.peer.send(frame(response(id2, 1, Bytes{'[', '1', ']'})));
    wrong.join();
    EXPECT_EQ(failure, "ttsGenerate answered [1], not bytes");
}

}  // namespace
