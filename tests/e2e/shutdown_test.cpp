// The end of the link while much is in flight: requests being handled, a playback, replies and
// notifications the host never reads. The service must end promptly with status 0; under the
// sanitizer build this also proves that no task outlives what it uses.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>

#include "core/encoding.hpp"
#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// A host that accepts the service, writes requests and never reads: the service's writes back up.
class SilentHost {
public:
    explicit SilentHost(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot serve " + path);
    }
    ~SilentHost() {
        close_link();
        ::close(listener_);
    }
    bool accept() {
        link_ = ::accept(listener_, nullptr, nullptr);
        return link_ >= 0;
    }
    void send(const Bytes& frame) {
        std::size_t done = 0;
        while (done < frame.size()) {
            const auto n = ::write(link_, frame.data() + done, frame.size() - done);
            if (n <= 0) throw std::runtime_error("write to the service failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void request(const std::string& method, const Json& params) {
        Json body = Json::object();
        body["method"] = method;
        body["params"] = params;
        send(zframe(encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, uuid4(), body)));
    }
    void close_link() {
        if (link_ >= 0) ::close(link_);
        link_ = -1;
    }

private:
    int listener_ = -1;
    int link_ = -1;
};

Bytes tone_wav(int seconds) {
    const std::uint32_t rate = 8000, samples = rate * static_cast<std::uint32_t>(seconds);
    Bytes w;
    auto put = [&](const std::string& s) { w.insert(w.end(), s.begin(), s.end()); };
    auto u32 = [&](std::uint32_t v) { put_le(w, v); };
    auto u16 = [&](std::uint16_t v) {
        w.push_back(static_cast<std::uint8_t>(v));
        w.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put("RIFF");
    u32(36 + samples * 2);
    put("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    put("data");
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.3))));
    return w;
}

TEST(ServiceShutdown, LinkClosedWithMuchInFlightEndsCleanly) {
    TempDir dir;
    const std::string socket = dir.path + "/h.sock";
    // ALSA devices that take PCM as fast as it comes, so playback runs without sound hardware.
    const std::string conf = "pcm.null { type null }\npcm.!default { type file; slave.pcm \"null\"; file \"" +
                             dir.path + "/out.raw\"; format \"raw\" }\n";
    std::filesystem::create_directories(dir.path + "/home");
    std::ofstream(dir.path + "/home/.asoundrc") << conf;
    std::ofstream(dir.path + "/asound.conf") << conf;

    SilentHost host(socket);
    ChildProcess service(service_options_with_file_audio(socket, dir.path));
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(service.wait_line_equal(Stream::out, "Connected to server successfully", kWait));

    // Audio to play (each start and end notifies), 100 requests that stay in their handlers, and
    // error replies large enough to fill the socket so that a write is pending when the link goes.
    const std::string audio = base64_encode(tone_wav(30));
    for (int i = 0; i < 3; ++i) host.request("playBase64", Json::array({audio, "tone " + std::to_string(i)}));
    for (int i = 0; i < 100; ++i) host.request("simulateTimeout", Json::array({i}));
    const std::string long_name(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) host.request(long_name, Json::array());
    std::this_thread::sleep_for(300ms);  // let the handlers start and the writes back up

    host.close_link();
    const auto code = service.wait_exit(kWait);
    EXPECT_EQ(code, std::optional<int>(0));
    for (const auto& line : service.lines(Stream::out))
        EXPECT_FALSE(line.starts_with("Shutdown: cancelling"))
            << "a task was not owned by any component: " << line;
    for (const auto& line : service.lines(Stream::err)) {
        EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
        EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
    }
    if (HasFailure()) {
        for (auto& l : service.lines(Stream::out)) std::cerr << "[service] " << l << "\n";
        for (auto& l : service.lines(Stream::err)) std::cerr << "[service stderr] " << l << "\n";
    }
}

}  // namespace
}  // namespace e2e
