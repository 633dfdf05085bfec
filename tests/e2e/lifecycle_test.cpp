// The service process: start-up lines, failed starts, the end of the link, the console interrupt.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "e2e_fixture.hpp"
#include "speech/tts_service.hpp"

namespace e2e {
namespace {

TEST_F(ServiceTest, HostClosingTheLinkEndsTheServiceWithStatusZero) {
    connect();
    ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
    host->close();
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
    for (const auto& line : service->lines(Stream::out))
        EXPECT_FALSE(line.starts_with("[MessageStream] Error")) << line;
}

TEST_F(ServiceTest, InterruptWhileServingEndsWithStatusZero) {
    for (const bool request_in_flight : {false, true}) {
        SCOPED_TRACE(request_in_flight ? "request in flight" : "idle");
        connect();
        ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
        std::optional<UuidBytes> slow;
        if (request_in_flight) {
            // This handler runs for 60 seconds but wait_exit() below allows 30, so the test passes
            // only if the interrupt does not wait for the handler.
            slow = host->request("simulateTimeout", Json::array({1}));
            const auto marker = host->request("marker");
            ASSERT_EQ(error_of(marker), "Method not found: marker");  // the slow one is running
        }
        service->signal(SIGINT);
        EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
        // Once the link is closed no further reply can arrive, which makes the empty reply list
        // below final.
        EXPECT_TRUE(host->wait_closed(kWait));
        if (slow) {
            EXPECT_TRUE(host->replies_to(*slow).empty()) << "cancelled without a reply";
        }
        if (HasFailure()) {
            expect_clean_exit = false;  // already reported
            break;
        }
        // The next pass serves the same socket path, so the old link and process must be gone
        // first. After the last pass both pointers are null and TearDown has nothing left to
        // check.
        host.reset();
        service.reset();
    }
}

// A socket file that nobody listens on any more.
void make_stale_socket(const std::string& path) {
    // bind() creates the socket file and close() leaves it in place. As listen() is never called,
    // a later connect() finds the file but is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(ServiceStart, FailsToConnectWithoutAnEndpoint) {
    struct Case {
        const char* name;
        std::optional<std::string> pipe_name;  // relative to the temporary directory
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"no socket file", "missing.sock", "missing.sock"},
        {"stale socket file", "stale.sock", "stale.sock"},
        {"PIPE_NAME unset", std::nullopt, R"(\\.\pipe\native_service_test-service)"},
        {"PIPE_NAME empty", "", ""},
        // bytes that are not UTF-8 are shown as '?' on the console
        {"PIPE_NAME not UTF-8", "bad\xFF\xE2\x82.sock", "bad???.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (std::string(c.name) == "stale socket file") make_stale_socket(dir.path + "/stale.sock");
        auto service = start_service(c.pipe_name, dir.path);  // relative names resolve in dir
        const auto code = service->wait_exit(kWait);
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        EXPECT_LT(*code, 128) << "ends by itself, not by a signal";
        const auto out = service->lines(Stream::out);
        EXPECT_NE(std::find(out.begin(), out.end(), "PIPE_NAME: " + c.shown), out.end());
        EXPECT_EQ(std::find(out.begin(), out.end(), "Connected to server successfully"), out.end());
        const auto err = service->lines(Stream::err);
        const std::string prefix = "Failed to connect to unix socket " + c.shown + ": ";
        EXPECT_TRUE(
            std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with(prefix); }))
            << "stderr: " << ::testing::PrintToString(err);
    }
}

// A listening socket served by another user: a child process that drops to `uid`, listens at
// `path`, takes one connection and reports through `report` how many bytes came on it before the
// peer closed it.
struct ForeignListener {
    pid_t pid = -1;
    int report = -1;

    ForeignListener(const std::string& path, uid_t uid) {
        int ready[2], counted[2];
        if (::pipe(ready) != 0 || ::pipe(counted) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            // Only system calls from here: the test process may have other threads.
            ::close(ready[0]);
            ::close(counted[0]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
                ::_exit(3);
            ::chmod(path.c_str(), 0777);
            (void)!::write(ready[1], "r", 1);
            const int c = ::accept(fd, nullptr, nullptr);
            long total = 0;
            char buf[4096];
            for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
            (void)!::write(counted[1], &total, sizeof total);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(counted[1]);
        report = counted[0];
        char r = 0;
        const bool up = ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
        if (!up) throw std::runtime_error("the other user's listener did not start");
    }
    // Bytes the service sent before it closed the connection; nothing when it never connected.
    std::optional<long> bytes_received() {
        long total = -1;
        if (::read(report, &total, sizeof total) != sizeof total) return std::nullopt;
        return total;
    }
    ~ForeignListener() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (report >= 0) ::close(report);
    }
};

TEST(ServiceStart, RefusesASocketServedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
    constexpr uid_t kOther = 65534;
    TempDir dir;
    ::chmod(dir.path.c_str(), 0777);  // a shared folder another user can make a socket in
    const std::string path = dir.path + "/h.sock";
    ForeignListener listener(path, kOther);
    auto service = start_service(path, dir.path);
    const auto code = service->wait_exit(kWait);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const auto out = service->lines(Stream::out);
    EXPECT_EQ(std::find(out.begin(), out.end(), "Connected to server successfully"), out.end());
    const auto err = service->lines(Stream::err);
    const std::string expected =
        "Failed to connect to unix socket " + path + ": the socket is served by another user (uid 65534)";
    EXPECT_NE(std::find(err.begin(), err.end(), expected), err.end())
        << "stderr: " << ::testing::PrintToString(err);
    EXPECT_EQ(listener.bytes_received(), std::optional<long>(0)) << "nothing is sent to another user";
}

// A password inside TTS_BASE_URL is shown nowhere: not in the start lines, not in an error reply.
// A key bound for another machine over plain http is said once at start.
TEST(ServiceStart, UrlPasswordsAreMaskedAndAKeyInClearIsSaid) {
    struct Case {
        const char* name;
        std::string base_url;
        std::string shown;
        bool in_clear;
    } cases[] = {
        // Not a valid URL (a space): the request fails with the URL in its text.
        {"password, invalid URL", "http://us er:s3cret@example.invalid/", "http://****@example.invalid/",
         true},
        {"loopback", "http://user:s3cret@127.0.0.1:1/", "http://****@127.0.0.1:1/", false},
        {"https", "https://s3cret@example.invalid/", "https://****@example.invalid/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string socket = dir.path + "/h.sock";
        HostLink host(socket);
        ProcessOptions o = service_options(socket, dir.path);
        o.env["ENABLED_CUSTOM_TTS"] = "true";
        o.env["TTS_BASE_URL"] = c.base_url;
        o.env["TTS_API_KEY"] = "key-0123456789-WXYZ";
        ChildProcess service(o);
        ASSERT_TRUE(host.accept(kWait));
        ASSERT_TRUE(service.wait_line_equal(Stream::out, "Connected to server successfully", kWait));
        const auto out = service.lines(Stream::out);
        EXPECT_NE(std::find(out.begin(), out.end(), "TTS_BASE_URL: " + c.shown), out.end());
        EXPECT_EQ(std::count(out.begin(), out.end(), kKeyInClearLine), c.in_clear ? 1 : 0);
        const auto id = host.request("ttsGenerate", Json::array({{{"text", "x"}}}));
        const auto reply = host.wait_reply(id, kWait);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->body().find("error"), std::string::npos) << reply->body();
        if (std::string(c.name) == "password, invalid URL") {
            EXPECT_EQ(reply->body(), R"({"error": "Invalid URL: http://****@example.invalid/tts"})");
        }
        host.close();
        EXPECT_EQ(service.wait_exit(kWait), std::optional<int>(0));
        for (const auto stream : {Stream::out, Stream::err})
            for (const auto& l : service.lines(stream)) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(reply->body().find("s3cret"), std::string::npos) << reply->body();
    }
}

}  // namespace
}  // namespace e2e
