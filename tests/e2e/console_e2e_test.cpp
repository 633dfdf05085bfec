// The real service with a host that does not read its console: requests are still answered, the
// lines that did not fit are counted in one line once the host reads again, and the service still
// ends when the link does.
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <numeric>
#include <regex>

#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// What every "chat" call logs while the back-end session is not connected: one line per call.
const std::string kChatLogLine =
    "ERROR:ChatService:Failed to call generate_response via WebSocket: WebSocket not connected";
const std::regex kDroppedLine(R"(\[console\] (\d+) lines dropped: the console was not read)");

// Holds the readers of the service's output still until opened: the pipes then fill as a host's
// would that never reads them.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class UnreadConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<HostLink>(socket, HostLink::Recording::none);
        host->on_message = [this](const Message& m) {
            if (m.type != RpcTypes::RESPONSE) return;
            const Json* j = m.json();
            const bool expected = j && j->is_object() && j->value("success", true) == false &&
                                  j->value("error", "") == "WebSocket not connected";
            std::lock_guard lock(mutex);
            ++answered;
            if (!expected) ++unexpected;
            changed.notify_all();
        };
        ProcessOptions o = service_options(socket, dir.path);
        o.on_line = [this](Stream, const std::string&) { gate.wait(); };
        service = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(host->accept(kWait)) << "the service did not connect";
    }

    void TearDown() override {
        gate.open();
        host.reset();
        if (service && !service->wait_exit(kWait)) ADD_FAILURE() << "the service did not end";
        service.reset();
    }

    // Makes `n` chat calls, at most `window` of them unanswered at a time; false when the service
    // stopped answering.
    bool chat(int n, int window = 256) {
        const Json params = Json::array({{{"content", "q"}}});
        for (int i = 0; i < n; ++i) {
            {
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, kWait, [&] { return sent - answered < window; })) return false;
                ++sent;
            }
            host->request("chat", params);
        }
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return answered == sent; });
    }

    // The service has exited, without anyone reading its console.
    bool ended_unread() {
        return eventually([&] { return !service->running(); }, kWait);
    }

    TempDir dir;
    std::string socket = dir.path + "/h.sock";
    Gate gate;
    std::unique_ptr<HostLink> host;
    std::unique_ptr<ChildProcess> service;

    std::mutex mutex;
    std::condition_variable changed;
    long sent = 0;
    long answered = 0;
    long unexpected = 0;
};

TEST_F(UnreadConsoleTest, RequestsAreAnsweredAndDroppedLinesCountedOnceTheHostReads) {
    constexpr int kCalls = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(chat(kCalls)) << "the service stopped answering after " << answered << " calls";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(unexpected, 0);

    // The host reads again: the backlog comes, then the count of what did not fit, then new lines.
    gate.open();
    constexpr int kLater = 100;
    const auto is_report = [](const std::string& l) { return std::regex_match(l, kDroppedLine); };
    ASSERT_TRUE(service->wait_line(Stream::err, is_report, kWait)) << "no dropped-lines report";
    ASSERT_TRUE(chat(kLater));
    host->close();
    ASSERT_EQ(service->wait_exit(kWait), std::optional<int>(0));

    long logged = 0, dropped = 0, reports = 0;
    bool logged_after_report = false;
    for (const auto& l : service->lines(Stream::err)) {
        std::smatch m;
        if (std::regex_match(l, m, kDroppedLine)) {
            dropped += std::stol(m[1].str());
            ++reports;
        } else if (l == kChatLogLine) {
            ++logged;
            logged_after_report = reports > 0;
        }
    }
    EXPECT_GE(reports, 1);
    EXPECT_TRUE(logged_after_report) << "the later calls' lines come after the report";
    EXPECT_EQ(logged + dropped, kCalls + kLater) << "every line is either written or counted";
    const auto out = service->lines(Stream::out);
    EXPECT_TRUE(std::count(out.begin(), out.end(), "Connected to server successfully") == 1);
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), is_report)) << "nothing was dropped from stdout";

    std::cout << "unread console: " << kCalls << " calls answered in " << seconds << " s ("
              << static_cast<long>(kCalls / seconds) << "/s); " << logged << " lines logged, " << dropped
              << " dropped\n";
    RecordProperty("calls_answered", kCalls);
    RecordProperty("lines_dropped", static_cast<int>(dropped));
}

TEST_F(UnreadConsoleTest, TheServiceEndsWithItsConsoleUnread) {
    // Past what the pipe and the console's buffer hold together.
    ASSERT_TRUE(chat(15000));
    host->close();
    EXPECT_TRUE(ended_unread()) << "the service waited for its console to be read";
    gate.open();
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
    const auto out = service->lines(Stream::out);
    EXPECT_TRUE(std::count(out.begin(), out.end(), "Connected to server successfully") == 1);
}

}  // namespace
}  // namespace e2e
