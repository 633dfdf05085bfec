// The service process: start-up lines, failed starts, the end of the link, the console interrupt.
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>

#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// These tests cover how the service process ends. Two of them bring a connected service down, by
// closing the link or by SIGINT, and require status 0; the last starts services that cannot
// connect and requires a nonzero status with the endpoint named on both output streams. The
// connected ones first wait for the success line, so that the ending hits a serving process and
// not one still starting up.
TEST_F(ServiceTest, HostClosingTheLinkEndsTheServiceWithStatusZero) {
    connect();
    ASSERT_TRUE(service->wait_line_equal(Stream::out, "Connected to server successfully", kWait));
    host->close();
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
    for (const auto& line : service->lines(Stream::out)) EXPECT_FALSE(line.starts_with("[MessageStream] Error")) << line;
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
        // name is a char pointer; without the std::string, == would compare addresses and not
        // text.
        if (std::string(c.name) == "stale socket file") make_stale_socket(dir.path + "/stale.sock");
        auto service = start_service(c.pipe_name, dir.path);  // relative names resolve in dir
        const auto code = service->wait_exit(kWait);
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        EXPECT_LT(*code, 128) << "ends by itself, not by a signal";
        const auto out = service->lines(Stream::out);
        // The endpoint is printed even though the connection fails, so a failed start can be
        // traced to its setting.
        EXPECT_NE(std::find(out.begin(), out.end(), "PIPE_NAME: " + c.shown), out.end());
        EXPECT_EQ(std::find(out.begin(), out.end(), "Connected to server successfully"), out.end());
        const auto err = service->lines(Stream::err);
        const std::string prefix = "Failed to connect to unix socket " + c.shown + ": ";
        // The text after the prefix is the reason, which differs between cases and is not pinned.
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with(prefix); }))
            << "stderr: " << ::testing::PrintToString(err);
    }
}

}  // namespace
}  // namespace e2e
