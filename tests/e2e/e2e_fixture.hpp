#pragma once
// Starts the real service binary against a HostLink over a real Unix socket.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::host;

// Generous: the suite runs in parallel and under sanitizers on a small machine.
constexpr std::chrono::milliseconds kWait = 30s;

inline std::string build_dir() {
    const char* d = std::getenv("NS_BUILD_DIR");
    return d ? d : ".";
}

// Where the reference servers (backend_server, speech_server) are: this build's folder, or
// another build's when this one does not build them (the sanitizer builds).
inline std::string servers_dir() {
    const char* d = std::getenv("NS_SERVERS_DIR");
    return d && *d ? d : build_dir();
}

using TempDir = ns::testing::TempDir;

// Frames built here with zlib, independently of the code under test.
inline std::uint32_t zcrc(const Bytes& b) {
    return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}
inline void put_le(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes le(std::uint32_t v) {
    Bytes b;
    put_le(b, v);
    return b;
}
inline Bytes zframe(const Bytes& payload) {
    Bytes out = le(static_cast<std::uint32_t>(payload.size()));
    put_le(out, zcrc(out));
    out.insert(out.end(), payload.begin(), payload.end());
    put_le(out, zcrc(payload));
    return out;
}
inline Bytes error_packet_bytes(std::uint8_t code) { return zframe({0xEE, 0xEE, 0xEE, 0xEE, code}); }
inline Bytes reset_confirm_bytes() {
    Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 13, 0, 0, 0};
    const std::string text = "RESET_CONFIRM";
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
// The frame of an error reply, as the service must write it.
inline Bytes error_reply_frame(const UuidBytes& id, const std::string& text) {
    Bytes payload{RpcTypes::RESPONSE, RpcContentTypes::JSON};
    payload.insert(payload.end(), id.begin(), id.end());
    const std::string body = "{\"error\": " + Json(text).dump() + "}";
    payload.insert(payload.end(), body.begin(), body.end());
    return zframe(payload);
}

inline bool contains(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
    return from <= hay.size() && std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(),
                                             needle.begin(), needle.end()) != hay.end();
}
inline Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    if (from >= b.size()) return {};
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + n)));
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// For a sanitizer build of the service: the ALSA plugins that PortAudio loads leak from their
// library constructors and are unloaded before the leak report, so their stacks resolve only
// with the slow unwinder, and are then suppressed. Leaks of our own code are still reported.
inline void add_sanitizer_env(ProcessOptions& o, const std::string& dir) {
    const std::string supp = dir + "/lsan.supp";
    std::ofstream(supp) << "leak:libasound.so\n";
    auto append = [](const char* name, const std::string& more) {
        const char* old = std::getenv(name);
        return (old && *old ? std::string(old) + ":" : std::string()) + more;
    };
    o.env["ASAN_OPTIONS"] = append("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
    o.env["LSAN_OPTIONS"] = append("LSAN_OPTIONS", "suppressions=" + supp + ":print_suppressions=0");
}

// The service, run in `cwd` against `pipe_name`.
inline ProcessOptions service_options(std::optional<std::string> pipe_name, const std::string& cwd) {
    ProcessOptions o;
    o.argv = {build_dir() + "/native_service"};
    o.env["PIPE_NAME"] = std::move(pipe_name);
    o.cwd = cwd;
    add_sanitizer_env(o, cwd);
    return o;
}

// The same, with ALSA reading the test's own configuration in `dir` (home/.asoundrc and
// asound.conf, written by the test), so playback goes to files instead of sound hardware.
inline ProcessOptions service_options_with_file_audio(const std::string& pipe_name, const std::string& dir) {
    ProcessOptions o = service_options(pipe_name, dir);
    o.env["HOME"] = dir + "/home";
    o.env["ALSA_CONFIG_PATH"] = dir + "/asound.conf";
    return o;
}

inline std::unique_ptr<ChildProcess> start_service(std::optional<std::string> pipe_name,
                                                   const std::string& cwd) {
    return std::make_unique<ChildProcess>(service_options(std::move(pipe_name), cwd));
}

class ServiceTest : public ::testing::Test {
protected:
    // Serves the socket, starts the service and waits for its greeting.
    void connect() {
        host = std::make_unique<HostLink>(socket);
        service = start_service(socket, dir.path);
        ASSERT_TRUE(host->accept(kWait)) << "the service did not connect";
        greeting = host->wait_message([](const Message&) { return true; }, kWait);
        ASSERT_TRUE(greeting) << "no greeting";
    }

    // The reply's "error" text; fails the test when the reply is not a plain error reply.
    std::string error_of(const UuidBytes& id) {
        auto r = host->wait_reply(id, kWait);
        if (!r) {
            ADD_FAILURE() << "no reply to " << uuid_text(id);
            return {};
        }
        EXPECT_EQ(r->content_type, RpcContentTypes::JSON);
        const Json* j = r->json();
        if (!j || !j->is_object() || j->size() != 1 || !j->contains("error") || !(*j)["error"].is_string()) {
            ADD_FAILURE() << "not an error reply: " << r->body();
            return {};
        }
        return (*j)["error"].get<std::string>();
    }

    std::size_t count_lines(const std::string& text) const {
        auto lines = service->lines(Stream::out);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    void TearDown() override {
        // Every service that got a link ends cleanly when the host closes it; under the
        // sanitizers this also catches leaks and memory errors at exit.
        if (service && host && expect_clean_exit) {
            host.reset();
            const auto code = service->wait_exit(kWait);
            EXPECT_EQ(code, std::optional<int>(0)) << "service exit status";
        }
        if (HasFailure() && service) {
            for (auto& l : service->lines(Stream::out)) std::cerr << "[service] " << l << "\n";
            for (auto& l : service->lines(Stream::err)) std::cerr << "[service stderr] " << l << "\n";
        }
        host.reset();
        service.reset();
    }

    TempDir dir;
    std::string socket = dir.path + "/h.sock";
    std::unique_ptr<HostLink> host;
    std::unique_ptr<ChildProcess> service;
    std::optional<Message> greeting;
    bool expect_clean_exit = true;
};

}  // namespace e2e
