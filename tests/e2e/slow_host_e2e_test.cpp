// A host that stops reading, against the real service: 2,000 "ttsGenerate" requests for a cached
// 1 MiB entry, none of the replies read for a while. The service holds back what it reads instead
// of queueing every reply: its peak memory stays within a few times the link's mark of bytes
// waiting for the host. Once the host reads, every reply arrives, once, whole; a host that hangs
// up while behind ends the link as any other.
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <thread>

#include "core/encoding.hpp"
#include "e2e_fixture.hpp"
#include "raw_host.hpp"

namespace e2e {
namespace {

constexpr int kRequests = 2000;

// The service's VmHWM and VmRSS, in bytes.
std::map<std::string, std::size_t> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::size_t> out;
    for (std::string line; std::getline(in, line);)
        for (const char* key : {"VmHWM", "VmRSS"})
            if (line.rfind(std::string(key) + ":", 0) == 0)
                out[key] = std::stoul(line.substr(line.find(':') + 1)) * 1024;
    return out;
}

class StalledHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry the cache holds for {"text": "cached"} in the default voice.
        const std::string cache = dir.path + "/tmp/tts_cache";
        std::filesystem::create_directories(cache);
        std::filesystem::permissions(dir.path + "/tmp", std::filesystem::perms::owner_all);
        std::filesystem::permissions(cache, std::filesystem::perms::owner_all);
        audio.resize(1 << 20);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::uint8_t(i * 7 + i / 4096);
        std::ofstream(cache + "/" + md5_hex("cached_zh-CN-XiaoyiNeural_0_0_0") + ".wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size()));

        listener = bench::listen_unix(dir.path + "/h.sock");
        ProcessOptions o = service_options(dir.path + "/h.sock", dir.path);
        o.env["TMPDIR"] = dir.path + "/tmp";
        o.env["EDGE_TTS_WSS_URL"] = "wss://127.0.0.1:9/edge";  // a miss would fail at once
        service = std::make_unique<ChildProcess>(std::move(o));
        fd = bench::accept_within(listener, int(kWait.count()));
        ASSERT_GE(fd, 0) << "the service did not connect";
        bench::read_frame(fd, inbox);  // the greeting
        // One hit read at once first: the entry is then known, as for a phrase said again.
        open.insert(0);
        bench::write_all(fd, bench::json_request_frame(bench::id_of(0), "ttsGenerate", params));
        read_reply();
    }

    void TearDown() override {
        if (writer.joinable()) {
            ::shutdown(fd, SHUT_RDWR);
            writer.join();
        }
        if (fd >= 0) ::close(fd);
        if (listener >= 0) ::close(listener);
        if (HasFailure() && service)
            for (auto& l : service->lines(Stream::out)) std::cerr << "[service] " << l << "\n";
    }

    // The requests go from a thread of their own: once the service stops reading, the host's
    // writes back up into its own socket and wait there.
    void send_burst() {
        for (int i = 1; i <= kRequests; ++i) {
            frames.push_back(
                bench::json_request_frame(bench::id_of(std::uint32_t(i)), "ttsGenerate", params));
            open.insert(std::uint32_t(i));
        }
        writer = std::thread([this] {
            try {
                for (const auto& f : frames) bench::write_all(fd, f);
            } catch (const std::exception&) {
                // the host hung up
            }
        });
    }

    // Until the service's resident memory has stayed put for half a second: it has stopped
    // taking requests in (a service that takes them all grows for seconds).
    void wait_until_settled() {
        std::size_t last = 0;
        auto since = std::chrono::steady_clock::now();
        const auto deadline = since + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t now = memory_of(service->pid())["VmRSS"];
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > 500ms) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // The next reply: the entry, whole, to a request not answered before.
    void read_reply() {
        for (;;) {
            const std::size_t n = bench::read_frame(fd, inbox);
            if (n < HEADER_SIZE || inbox[0] != RpcTypes::RESPONSE) continue;
            std::uint32_t id = 0;
            std::memcpy(&id, inbox.data() + 2, sizeof id);
            ASSERT_EQ(inbox[1], RpcContentTypes::BINARY)
                << std::string(reinterpret_cast<const char*>(inbox.data()) + HEADER_SIZE, n - HEADER_SIZE);
            ASSERT_EQ(n - HEADER_SIZE, audio.size());
            ASSERT_EQ(std::memcmp(inbox.data() + HEADER_SIZE, audio.data(), audio.size()), 0)
                << "reply " << id;
            ASSERT_EQ(open.erase(id), 1u) << "reply to an unknown or answered request " << id;
            return;
        }
    }

    TempDir dir;
    int listener = -1, fd = -1;
    std::unique_ptr<ChildProcess> service;
    Bytes audio, inbox;
    Json params = Json::array({Json::object({{"text", "cached"}})});
    std::vector<Bytes> frames;
    std::set<std::uint32_t> open;  // requests not answered yet
    std::thread writer;
};

TEST_F(StalledHost, PeakMemoryStaysWithinAFewMarksAndEveryReplyArrives) {
    const std::size_t before = memory_of(service->pid())["VmRSS"];
    send_burst();
    wait_until_settled();
    const std::size_t stalled = memory_of(service->pid())["VmHWM"];
    for (int i = 0; i < kRequests; ++i) {
        read_reply();
        if (HasFatalFailure()) return;
    }
    writer.join();
    EXPECT_TRUE(open.empty());
    const std::size_t peak = memory_of(service->pid())["VmHWM"];
    // The replies waiting (the mark, and those of requests started before it was reached), one
    // more frame owed by the transport, and the allocator's slack; the sanitizers' allocator
    // keeps freed blocks a while.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kBound = 16 * MessageStream::kSendHighWater;
#else
    constexpr std::size_t kBound = 4 * MessageStream::kSendHighWater;
#endif
    EXPECT_LE(peak, before + kBound) << "resident before: " << before
                                     << ", peak while the host did not read: " << stalled
                                     << ", peak: " << peak;
    ::close(std::exchange(fd, -1));
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
}

// The host hangs up with thousands of replies owed and requests unread: the service's writes
// fail, what waited for the host goes, and the link ends as it always does.
TEST_F(StalledHost, AHostThatHangsUpWhileBehindEndsTheLink) {
    send_burst();
    wait_until_settled();
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(std::exchange(fd, -1));
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
}

}  // namespace
}  // namespace e2e
