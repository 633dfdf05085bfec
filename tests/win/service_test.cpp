// native_service.exe under Wine against a stand-in host serving a real named pipe in the same
// prefix: greeting, requests and replies (a multi-megabyte one among them), methods a Windows
// build without the cross-built libraries leaves out, a damaged frame and the reset handshake
// both ways, the link closing and the exit status, the default and the empty pipe name, a
// missing pipe.
//
// Usage: win_service_tests PATH-TO-native_service.exe (a Unix path is taken as Wine's drive Z:).
#include <algorithm>
#include <map>

#include "check.hpp"
#include "host_pipe.hpp"
#include "link/frame_encoder.hpp"
#include "link/rpc_message.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::wintest;

const char* kDefaultName = "\\\\.\\pipe\\native_service_test-service";

UuidBytes send_request(HostPipe& host, const std::string& method, const Json& params) {
    const UuidBytes id = uuid4();
    Json req = Json::object();
    req["method"] = method;
    req["params"] = params;
    host.write_all(FrameEncoder::frame(encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, req)));
    return id;
}

// The reply's JSON content as one line, by request ID.
std::map<std::string, std::string> read_replies(HostPipe& host, std::size_t count) {
    std::map<std::string, std::string> replies;
    while (replies.size() < count) {
        auto u = read_unit(host);
        if (!u || u->protocol) break;
        auto m = decode_message(u->payload);
        if (!m || m->type != RpcTypes::RESPONSE) continue;
        const Json* j = std::get_if<Json>(&m->content);
        replies[uuid_text(m->id)] = j ? j->dump() : "(not JSON)";
    }
    return replies;
}

// The console from the PIPE_NAME line on (a build with speech prints its settings first).
std::vector<std::string> from_pipe_name(std::vector<std::string> out) {
    const auto at = std::find_if(out.begin(), out.end(),
                                 [](const std::string& l) { return l.rfind("PIPE_NAME: ", 0) == 0; });
    out.erase(out.begin(), at);
    return out;
}

std::string unique_name(const char* what) {
    return "\\\\.\\pipe\\ns-service-test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

std::string greeting(HostPipe& host) {
    auto u = read_unit(host);
    if (!u || u->protocol || !u->crc_ok) return "(no frame)";
    auto m = decode_message(u->payload);
    if (!m || m->type != RpcTypes::EVENT || m->content_type != RpcContentTypes::TEXT)
        return "(not a TEXT EVENT)";
    const auto* text = std::get_if<std::string>(&m->content);
    return text ? *text : "(not text)";
}

}  // namespace

int main(int argc, char** argv) {
    Checks t("service_test");
    if (argc < 2) {
        std::printf("usage: win_service_tests native_service.exe\n");
        return 2;
    }
    const std::string exe = argv[1];

    t.group("greeting, requests and replies, the host closing");
    {
        const std::string name = unique_name("serve");
        HostPipe host(name);
        t.check(host.ok(), "pipe created");
        Service svc(exe, name);
        t.check(svc.started(), "service started");
        t.check(host.accept(30s), "service connected");
        t.equal(greeting(host), "Hello, RPC Server!", "greeting");

        // Pipelined requests, answered under their own IDs.
        const struct {
            const char* method;
            Json params;
            std::string reply_prefix;
        } calls[] = {
            {"simulateTimeout", Json::array(), "{\"error\":\"TypeError error: "},
            {"noSuchMethod", Json::array(), "{\"error\":\"Method not found: noSuchMethod\"}"},
#if defined(NS_WIN_COMPONENTS)
            {"status", Json::array(), "{\"current_task\":null,"},
            {"getQueueCount", Json::array(), "0"},
#else
            // Without the cross-built libraries the components' methods are left out.
            {"status", Json::array(), "{\"error\":\"Method not found: status\"}"},
            {"playBase64", Json::array({"AAAA"}), "{\"error\":\"Method not found: playBase64\"}"},
            {"chat", Json::array({Json::object()}), "{\"error\":\"Method not found: chat\"}"},
#endif
        };
        std::vector<std::string> ids;
        for (const auto& c : calls) ids.push_back(uuid_text(send_request(host, c.method, c.params)));
        auto replies = read_replies(host, std::size(calls));
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            const std::string got = replies.count(ids[i]) ? replies[ids[i]] : "(no reply)";
            t.check(got.rfind(calls[i].reply_prefix, 0) == 0, std::string(calls[i].method) + ": " + got);
        }

        // An 8 MiB binary request: its frame crosses the pipe in many reads.
        const UuidBytes big = uuid4();
        Bytes data(8 << 20, 0x5A);
        host.write_all(
            FrameEncoder::frame(encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, big,
                                               encode_binary_request("noSuchMethod", Json::array(), data))));
        replies = read_replies(host, 1);
        t.equal(replies.count(uuid_text(big)) ? replies[uuid_text(big)] : "(no reply)",
                "{\"error\":\"Method not found: noSuchMethod\"}", "8 MiB binary request");

        host.close();
        t.check(svc.wait_exit(30s) == 0u, "exit status 0 once the host closed the link");
        const auto out = from_pipe_name(svc.out());
        t.check(
            out.size() >= 2 && out[0] == "PIPE_NAME: " + name && out[1] == "Connected to server successfully",
            "console: " + join(out));
    }

    t.group("damaged frame and the reset handshake");
    {
        const std::string name = unique_name("reset");
        HostPipe host(name);
        Service svc(exe, name);
        t.check(host.accept(30s), "service connected");
        t.equal(greeting(host), "Hello, RPC Server!", "greeting");

        // A length header whose CRC is wrong: the service answers LENGTH_CRC_FAILED and drops
        // everything until our RESET_CONFIRM.
        Bytes bad = FrameEncoder::frame(to_bytes("0123456789"));
        bad[4] ^= 0xFF;
        host.write_all(bad);
        auto u = read_unit(host);
        t.check(u && !u->protocol && u->crc_ok && u->payload == Bytes{0xEE, 0xEE, 0xEE, 0xEE, 1},
                "LENGTH_CRC_FAILED error packet");
        host.write_all(FrameEncoder::protocol_message("RESET_CONFIRM"));
        // The service empties its buffer as it takes the confirmation: a request must follow it.
        t.check(svc.wait_out_line("Received reset confirmation", 30s), "service took RESET_CONFIRM");
        auto id = uuid_text(send_request(host, "noSuchMethod", Json::array()));
        auto replies = read_replies(host, 1);
        t.equal(replies[id], "{\"error\":\"Method not found: noSuchMethod\"}", "request after the handshake");

        // Our own error packet: the service answers RESET_CONFIRM, unframed.
        host.write_all(FrameEncoder::error_packet(2));
        u = read_unit(host);
        t.check(u && u->protocol && to_string(u->payload) == "RESET_CONFIRM",
                "RESET_CONFIRM after our error packet");
        id = uuid_text(send_request(host, "noSuchMethod", Json::array()));
        replies = read_replies(host, 1);
        t.equal(replies[id], "{\"error\":\"Method not found: noSuchMethod\"}",
                "request after the service's confirmation");

        host.close();
        t.check(svc.wait_exit(30s) == 0u, "exit status 0");
    }

    t.group("console interrupt");
    {
        // A console of our own, shared with the service. Ctrl-C reaches every process on it, so we
        // ignore it ourselves, once the service has started (children inherit the setting).
        const std::string name = unique_name("interrupt");
        FreeConsole();
        t.check(AllocConsole() != 0, "console made");
        HostPipe host(name);
        Service svc(exe, name);
        SetConsoleCtrlHandler(nullptr, TRUE);
        t.check(host.accept(30s), "service connected");
        t.equal(greeting(host), "Hello, RPC Server!", "greeting");
        t.check(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0, "Ctrl-C sent");
        t.check(svc.wait_exit(30s) == 0u, "exit status 0 after Ctrl-C while serving");
        t.check(!read_unit(host, 10s), "the service closed the link");
        const auto out = from_pipe_name(svc.out());
        t.check(
            out.size() >= 2 && out[0] == "PIPE_NAME: " + name &&
                out[1] == "Connected to server successfully" &&
                std::find(out.begin(), out.end(), "Received interrupt signal, shutting down...") == out.end(),
            "console: " + join(out));
    }

    t.group("pipe names");
    {
        HostPipe host(kDefaultName);
        Service svc(exe, std::nullopt);
        t.check(host.accept(30s), "PIPE_NAME unset: the default pipe");
        t.equal(greeting(host), "Hello, RPC Server!", "greeting on the default pipe");
        host.close();
        t.check(svc.wait_exit(30s) == 0u, "exit status 0");
        const auto out = from_pipe_name(svc.out());
        t.check(!out.empty() && out[0] == std::string("PIPE_NAME: ") + kDefaultName, "console: " + join(out));
    }
    const struct {
        const char* what;
        std::string name;
    } missing[] = {{"no pipe of that name", unique_name("missing")}, {"PIPE_NAME empty", ""}};
    for (const auto& m : missing) {
        Service svc(exe, m.name);
        const auto code = svc.wait_exit(30s);
        t.check(code && *code != 0, std::string(m.what) + ": failure exit status");
        const auto out = from_pipe_name(svc.out()), err = svc.err();
        t.check(!out.empty() && out[0] == "PIPE_NAME: " + m.name,
                std::string(m.what) + ": stdout " + join(out));
        t.check(!err.empty() && err.back() == "Unable to open named pipe: " + m.name,
                std::string(m.what) + ": stderr " + join(err));
        // Everything started has ended on its own: no task is left for the shutdown to cancel.
        t.check(std::none_of(out.begin(), out.end(),
                             [](const std::string& l) { return l.rfind("Shutdown:", 0) == 0; }),
                std::string(m.what) + ": nothing left to cancel: " + join(out));
    }
    return t.finish();
}
