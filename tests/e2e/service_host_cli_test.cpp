// The service_host tool run as a host developer would, against the real service.
#include <fstream>

#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// A status of -1 means that the tool didn't exit within the time run_host allows.
struct HostRun {
    int status = -1;
    std::vector<Json> json;        // standard output, one JSON value per line
    std::vector<std::string> err;  // standard error
};

HostRun run_host(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    ProcessOptions o;
    o.argv = {build_dir() + "/service_host"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = std::move(input);
    // Declared before the child process and therefore destroyed after it, so the directory
    // outlives the process that may write to it.
    TempDir scratch;
    add_sanitizer_env(o, scratch.path);  // passed on to the service
    ChildProcess p(std::move(o));
    HostRun r;
    r.status = p.wait_exit(120s).value_or(-1);
    // Read after the wait for the exit, so the output is whole. A line that isn't JSON fails the
    // test, but the rest is still collected.
    for (const auto& line : p.lines(Stream::out)) {
        auto j = parse_json(line);
        EXPECT_TRUE(j) << "not JSON: " << line;
        if (j) r.json.push_back(*j);
    }
    r.err = p.lines(Stream::err);
    return r;
}

// Keeps the order of the output, so an index into the result is the position among records of that
// kind.
std::vector<Json> with_key(const HostRun& r, const char* key) {
    std::vector<Json> out;
    for (const auto& j : r.json)
        if (j.is_object() && j.contains(key)) out.push_back(j);
    return out;
}

TEST(ServiceHostCli, RunsCallsFromTheCommandLineAgainstTheService) {
    TempDir dir;
    const std::string file = dir.path + "/data.bin";
    std::ofstream(file, std::ios::binary) << "RIFF not really audio";
    // Covers the ways to give a call: a bare method, a method followed by its parameters, both in
    // one --call string, and a binary call that takes its data from a file. The --event-file in
    // between sends the same file as an event.
    const HostRun r =
        run_host({"--socket", dir.path + "/cli.sock", "--service", build_dir() + "/native_service",
                  "noSuchMethod", "simulateTimeout", "[]", "--call", R"(alsoMissing {"a": 1})",
                  "--event-file", file, "--binary-call", "upload", file});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);

    const auto events = with_key(r, "event");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["content_type"], "TEXT");
    EXPECT_EQ(events[0]["content"], "Hello, RPC Server!");

    const auto replies = with_key(r, "reply");
    // Five things are sent but only four are calls; the event gets no reply.
    ASSERT_EQ(replies.size(), 4u);
    // Compared as prefixes, because the TypeError message goes on with details that aren't checked
    // here.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"noSuchMethod", "Method not found: noSuchMethod"},
        {"simulateTimeout", "TypeError error: "},
        {"alsoMissing", "Method not found: alsoMissing"},
        {"upload", "Method not found: upload"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(replies[i]["method"], expected[i].first);
        EXPECT_EQ(replies[i]["content_type"], "JSON");
        EXPECT_TRUE(replies[i]["result"]["error"].get<std::string>().starts_with(expected[i].second))
            << replies[i].dump();
    }
    ASSERT_FALSE(r.json.empty());
    // The exit status of the service comes as the last line, after all replies.
    EXPECT_EQ(r.json.back(), Json::parse(R"({"service_exit": 0})"));
    // The service's own output is passed on to standard error with a prefix, which keeps standard
    // output pure JSON.
    EXPECT_NE(std::find(r.err.begin(), r.err.end(), "[service] Connected to server successfully"),
              r.err.end());
}

TEST(ServiceHostCli, ReadsCallsFromStandardInput) {
    TempDir dir;
    // With no call among the arguments, calls are read from standard input, one to a line. The
    // comment and the blank line are skipped. The broken parameters of "third" are reported on
    // standard error, and the run still ends with 0.
    const HostRun r =
        run_host({"--socket", dir.path + "/cli.sock", "--service", build_dir() + "/native_service"},
                 "first\n# a comment\n\nsecond [1, \"two\"]\nthird {oops\n");
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    const auto replies = with_key(r, "reply");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["result"]["error"], "Method not found: first");
    EXPECT_EQ(replies[1]["result"]["error"], "Method not found: second");
    EXPECT_TRUE(std::any_of(r.err.begin(), r.err.end(), [](const std::string& l) {
        return l.find("invalid JSON params for third") != l.npos;
    }));
}

TEST(ServiceHostCli, WaitsForNotificationsAndNamesTheLastTask) {
    TempDir dir;
    // An empty WAV: queued, started and ended at once.
    const std::string wav =
        "data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=";
    // Each --until holds the run until the named notification arrives, so each cancel goes out
    // after its entry has ended. The --call string is put together as playBase64 ["<wav>",
    // "second"].
    const HostRun r =
        run_host({"--socket", dir.path + "/cli.sock", "--service", build_dir() + "/native_service", "--clock",
                  "playBase64", Json::array({wav, "first"}).dump(), "--until", "playback_ended", "--sleep",
                  "0.1", "cancel", R"(["$task"])", "--call", R"(playBase64 [")" + wav + R"(", "second"])",
                  "--until", "playback_ended", "cancel", R"(["$task"])"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.err);
    const auto sent = with_key(r, "sent");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["method"], "playBase64");
    const auto replies = with_key(r, "reply");
    ASSERT_EQ(replies.size(), 4u);
    // "$task" became the task ID (a string would be refused with a TypeError): cancel of an
    // entry that has ended answers false.
    EXPECT_EQ(replies[0]["result"], 1);
    EXPECT_EQ(replies[1]["result"], false);
    EXPECT_EQ(replies[2]["result"], 2);
    EXPECT_EQ(replies[3]["result"], false);
    std::vector<std::string> order;
    double last_ms = 0;
    for (const auto& j : r.json) {
        if (!j.contains("service_exit")) {
            // The times may repeat but not go back. Only the closing service_exit record may lack
            // one.
            EXPECT_TRUE(j.contains("ms") && j["ms"].get<double>() >= last_ms) << j.dump();
            last_ms = j.value("ms", last_ms);
        }
        if (j.contains("sent")) order.push_back("sent " + j["method"].get<std::string>());
        // The greeting's content is plain text, so the object check comes before the lookup of
        // "event".
        if (j.contains("content") && j["content"].is_object() && j["content"].contains("event"))
            order.push_back(j["content"]["event"].get<std::string>());
    }
    // Each cancel went out after the ended it waited for.
    EXPECT_EQ(order,
              (std::vector<std::string>{"sent playBase64", "playback_add", "playback_start", "playback_ended",
                                        "sent cancel", "sent playBase64", "playback_add", "playback_start",
                                        "playback_ended", "sent cancel"}));
}

TEST(ServiceHostCli, AnAwaitedNotificationThatNeverComesFailsTheRun) {
    TempDir dir;
    // With an empty queue nothing will start, so the wait runs into the one-second limit. The
    // status call behind it is not sent, which leaves the reply to getQueueCount as the only one.
    const HostRun r =
        run_host({"--socket", dir.path + "/cli.sock", "--service", build_dir() + "/native_service",
                  "--timeout", "1", "getQueueCount", "--until", "playback_start", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(with_key(r, "reply").size(), 1u) << "the run stops at the wait";
    EXPECT_TRUE(std::any_of(r.err.begin(), r.err.end(), [](const std::string& l) {
        return l == "[host] no playback_start within the time limit";
    })) << ::testing::PrintToString(r.err);
}

TEST(ServiceHostCli, WaitsForAServiceStartedSeparately) {
    TempDir dir;
    const std::string socket = dir.path + "/wait.sock";
    ProcessOptions o;
    o.argv = {build_dir() + "/service_host", "--wait", "--socket", socket, "--timeout", "30", "noSuchMethod"};
    ChildProcess host(std::move(o));
    // The service is started only once the tool says that it serves the socket; before that there
    // might be nothing to connect to.
    ASSERT_TRUE(host.wait_line_prefix(Stream::err, "[host] serving " + socket, kWait));
    auto service = start_service(socket, dir.path);
    // The tool ends when its one call is answered, and the service then ends by itself with 0
    // because the link is gone.
    EXPECT_EQ(host.wait_exit(kWait), std::optional<int>(0));
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
    const auto out = host.lines(Stream::out);
    // There is no service_exit line here, since the tool didn't start the service and has no exit
    // status to report.
    ASSERT_EQ(out.size(), 2u) << "greeting and one reply";
    EXPECT_EQ(parse_json(out[1]).value_or(Json())["result"]["error"], "Method not found: noSuchMethod");
}

TEST(ServiceHostCli, RejectsABadCommandLine) {
    // In turn: an unknown option, a missing value, a value that isn't a number, two options that
    // exclude each other, a negative pause and a missing notification name.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--no-such-option"},
                                                                  {"--timeout"},
                                                                  {"--timeout", "soon"},
                                                                  {"--service", "x", "--wait"},
                                                                  {"--sleep", "-1"},
                                                                  {"--until"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const HostRun r = run_host(args);
        // Status 2 sets a bad command line apart from a run that failed, which ends with 1. The
        // empty output shows that no call was made.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.json.empty());
    }
}

}  // namespace
}  // namespace e2e
