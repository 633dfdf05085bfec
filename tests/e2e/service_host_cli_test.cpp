// The service_host tool run as a host developer would, against the real service.
#include <fstream>

#include "e2e_fixture.hpp"

namespace e2e {
namespace {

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
    TempDir scratch;
    add_sanitizer_env(o, scratch.path);  // passed on to the service
    ChildProcess p(std::move(o));
    HostRun r;
    r.status = p.wait_exit(120s).value_or(-1);
    for (const auto& line : p.lines(Stream::out)) {
        auto j = parse_json(line);
        EXPECT_TRUE(j) << "not JSON: " << line;
        if (j) r.json.push_back(*j);
    }
    r.err = p.lines(Stream::err);
    return r;
}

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
    ASSERT_EQ(replies.size(), 4u);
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
    EXPECT_EQ(r.json.back(), Json::parse(R"({"service_exit": 0})"));
    EXPECT_NE(std::find(r.err.begin(), r.err.end(), "[service] Connected to server successfully"),
              r.err.end());
}

TEST(ServiceHostCli, ReadsCallsFromStandardInput) {
    TempDir dir;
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

TEST(ServiceHostCli, WaitsForAServiceStartedSeparately) {
    TempDir dir;
    const std::string socket = dir.path + "/wait.sock";
    ProcessOptions o;
    o.argv = {build_dir() + "/service_host", "--wait", "--socket", socket, "--timeout", "30", "noSuchMethod"};
    ChildProcess host(std::move(o));
    ASSERT_TRUE(host.wait_line_prefix(Stream::err, "[host] serving " + socket, kWait));
    auto service = start_service(socket, dir.path);
    EXPECT_EQ(host.wait_exit(kWait), std::optional<int>(0));
    EXPECT_EQ(service->wait_exit(kWait), std::optional<int>(0));
    const auto out = host.lines(Stream::out);
    ASSERT_EQ(out.size(), 2u) << "greeting and one reply";
    EXPECT_EQ(parse_json(out[1]).value_or(Json())["result"]["error"], "Method not found: noSuchMethod");
}

TEST(ServiceHostCli, RejectsABadCommandLine) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--no-such-option"}, {"--timeout"}, {"--timeout", "soon"}, {"--service", "x", "--wait"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const HostRun r = run_host(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.json.empty());
    }
}

}  // namespace
}  // namespace e2e
