#pragma once
// The host application's end of the native_service link (Linux and other Unix systems: a
// Unix-domain socket). A Host serves the endpoint, starts the service or waits for one started
// elsewhere, calls its methods, sends it events and audio, and hands its notifications to
// callbacks. Framing, CRCs and the reset handshake in both directions are handled inside.
//
// Threads: the link runs on a thread of its own. Every function may be called from any thread.
// Callbacks run on the link's thread, one at a time, and should return quickly; inside one, use
// the asynchronous forms only (the blocking ones throw Error there: they would wait for the very
// thread they hold).
//
// JSON values are nlohmann::ordered_json (Debian: nlohmann-json3-dev, header-only): members keep
// the order in which they were built, as the service's own do.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__GNUC__)
#define NATIVE_SERVICE_HOST_API __attribute__((visibility("default")))
#else
#define NATIVE_SERVICE_HOST_API
#endif

namespace native_service {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The link or this library failed: not connected, the link closed, a send failed ("Send
// operation cancelled due to reset" when the link resynchronised first), bad arguments.
class NATIVE_SERVICE_HOST_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& what);
    ~Error() override;
};

// The service answered {"error": text}; what() is the text as the service sent it.
class NATIVE_SERVICE_HOST_API CallError : public Error {
public:
    explicit CallError(const std::string& what);
    ~CallError() override;
};

// Nothing came within the time limit.
class NATIVE_SERVICE_HOST_API Timeout : public Error {
public:
    explicit Timeout(const std::string& what);
    ~Timeout() override;
};

enum class ContentType : std::uint8_t { text = 0, json = 1, binary = 2 };

// What a reply or an event carries.
struct Content {
    ContentType type = ContentType::json;
    Json json;    // JSON content; TEXT content as a JSON string
    Bytes bytes;  // BINARY content, and TEXT that is not UTF-8

    static Content of_json(Json value) { return {ContentType::json, std::move(value), {}}; }
    static Content of_text(std::string text) { return {ContentType::text, Json(std::move(text)), {}}; }
    static Content of_bytes(Bytes data) { return {ContentType::binary, nullptr, std::move(data)}; }
};

struct Callbacks {
    // The service's notifications: playback_* carry the queue status, websocket_event the
    // back-end's event object as received.
    std::function<void(const Json& status)> playback_add, playback_start, playback_ended;
    std::function<void(const Json& event)> websocket_event;
    // Every notification {"event": name, "data": data}, after its own callback above.
    std::function<void(const std::string& name, const Json& data)> notification;
    // Any other EVENT from the service; the first is the greeting, TEXT "Hello, RPC Server!".
    std::function<void(const Content& event)> event;
    // The link has ended (closed here or by the service); calls still waiting have failed.
    std::function<void()> closed;
};

struct ServiceOptions {
    std::string program;  // path of the native_service executable
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    // PIPE_NAME is set to the Host's socket.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: this process's
    // Each console line of the service (is_stderr: from its standard error), on a reader thread.
    std::function<void(const std::string& line, bool is_stderr)> console;
};

class NATIVE_SERVICE_HOST_API Host {
public:
    static constexpr milliseconds kDefaultLimit{30000};

    // Serves a Unix socket at `socket_path` (a file already there is replaced; the path must be
    // under 108 bytes). Throws Error.
    explicit Host(std::string socket_path);
    // Closes the link (which ends the service) and, when this Host started the service, waits a
    // few seconds for it to exit before killing it.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& socket_path() const;

    // Replaces the callbacks; may be called at any time (set them before the service connects to
    // see the greeting).
    void set_callbacks(Callbacks callbacks);

    // Starts the service with PIPE_NAME set to this socket; once per Host. Throws Error when it
    // cannot be started. Note: ignores SIGPIPE in this process (a child's closed pipe must not
    // end it).
    void start_service(ServiceOptions options);
    // Waits until the service has connected and greeted: true then, false after `limit`. Throws
    // Error when a service started here has exited first (with its status and last error line).
    bool wait_connected(milliseconds limit = kDefaultLimit);
    bool connected() const;

    // Calls `method` with `params` (a JSON array of positional arguments; any other value is the
    // one argument). The reply's content, or CallError for {"error": text}; Error when the link
    // fails or closes first.
    Content call(const std::string& method, const Json& params = Json::array(), milliseconds limit = kDefaultLimit);
    std::future<Content> call_async(const std::string& method, const Json& params = Json::array());
    // `done` runs once, with an exception (CallError, Error) or with the reply: on the link's
    // thread, or at once on the caller's when the call is refused (not connected, closed).
    using ReplyHandler = std::function<void(std::exception_ptr failure, Content reply)>;
    void call_async(const std::string& method, const Json& params, ReplyHandler done);

    // A binary request: `data` travels as bytes, and the handler gets it followed by `params`.
    Content call_binary(const std::string& method, Bytes data, const Json& params = Json::array(),
                        milliseconds limit = kDefaultLimit);
    std::future<Content> call_binary_async(const std::string& method, Bytes data, const Json& params = Json::array());

    // Host events. BINARY content that begins like a WAV, MP3, FLAC or Ogg file is queued for
    // playback; the service reports anything else on its console as not audio. The future is
    // ready once the frame has been written.
    std::future<void> send_event(Content event);
    std::future<void> send_audio(Bytes audio) { return send_event(Content::of_bytes(std::move(audio))); }

    // Closes the link, which ends the service; calls still waiting fail with Error. When this
    // Host started the service, waits up to `limit` for it to exit and returns its exit status
    // (128 + N for a death by signal N); after `limit` kills it and returns nothing.
    std::optional<int> close(milliseconds limit = kDefaultLimit);
    // True once the link has ended, from either side.
    bool closed() const;
    bool wait_closed(milliseconds limit) const;
    // The exit status of a service started here, once it has exited (waiting up to `limit`).
    std::optional<int> service_exit_status(milliseconds limit = milliseconds(0));

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The frame stream's own diagnostic lines (an error packet received, a reset), process-wide.
// By default they are dropped; nullptr drops them again.
NATIVE_SERVICE_HOST_API void set_link_log(std::function<void(const std::string& line)> log);

}  // namespace native_service
