#pragma once
// The host application's end of the native_service link: a Unix-domain socket on Linux and other
// Unix systems, a named pipe that the host creates and serves on Windows. A Host serves the
// endpoint, starts the service or waits for one started elsewhere, calls its methods, sends it
// events and audio, and hands its notifications to callbacks. Framing, CRCs and the reset
// handshake in both directions are handled inside.
//
// Threads: the link runs on two threads of its own, a reader and a writer. Every function may be
// called from any thread. Callbacks and reply handlers run on the link's threads, one at a time,
// and should return quickly; inside one, use the asynchronous forms only (the blocking ones throw
// Error there: they would wait for the very thread they hold).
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

#if defined(__GNUC__) && !defined(_WIN32)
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
    std::function<void(const Json&status)> playback_add, playback_start, playback_ended;
    std::function<void(const Json&status)> playback_paused, playback_resumed;
    // A word or sentence of a playing entry is heard now: {"task_id", "type" ("word" or
    // "sentence"), "text", "offset_ms", "duration_ms"}, offsets from the start of the entry.
    std::function<void(const Json& boundary)> playback_boundary;
    // A speak entry's synthesis failed: {"task_id", "error"}, the text play would have answered.
    std::function<void(const Json& failure)> speak_failed;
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

    // Serves the endpoint at once: a Unix socket at `endpoint` (a file already there is replaced;
    // the path must be under 108 bytes), or on Windows the named pipe of that name
    // (\\.\pipe\...), one instance. Throws Error.
    explicit Host(std::string endpoint);
    // Closes the link (which ends the service) and, when this Host started the service, waits a
    // few seconds for it to exit before killing it.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The endpoint's name: the socket path, or the pipe name.
    const std::string& socket_path() const;

    // Replaces the callbacks; may be called at any time (set them before the service connects to
    // see the greeting).
    void set_callbacks(Callbacks callbacks);

    // Starts the service with PIPE_NAME set to this endpoint; once per Host. Throws Error when it
    // cannot be started. Note: on Unix, ignores SIGPIPE in this process (a child's closed pipe
    // must not end it).
    void start_service(ServiceOptions options);
    // Waits until the service has connected and greeted: true then, false after `limit`. Throws
    // Error when a service started here has exited first (with its status and last error line).
    bool wait_connected(milliseconds limit = kDefaultLimit);
    bool connected() const;

    // Calls `method` with `params` (a JSON array of positional arguments; any other value is the
    // one argument). The reply's content, or CallError for {"error": text}; Error when the link
    // fails or closes first.
    Content call(const std::string& method, const Json& params = Json::array(),
                 milliseconds limit = kDefaultLimit);
    std::future<Content> call_async(const std::string& method, const Json& params = Json::array());
    // `done` runs once, with an exception (CallError, Error) or with the reply: on the link's
    // thread, or at once on the caller's when the call is refused (not connected, closed).
    using ReplyHandler = std::function<void(std::exception_ptr failure, Content reply)>;
    void call_async(const std::string& method, const Json& params, ReplyHandler done);

    // A binary request: `data` travels as bytes, and the handler gets it followed by `params`.
    Content call_binary(const std::string& method, Bytes data, const Json& params = Json::array(),
                        milliseconds limit = kDefaultLimit);
    std::future<Content> call_binary_async(const std::string& method, Bytes data,
                                           const Json& params = Json::array());

    // The methods of the service, typed. Each blocks for its reply like call(), throws CallError
    // for the service's {"error": text} and Error when the reply is not of the method's kind.
    // Result objects (those with "success") are returned whole, also when "success" is false.

    // Playback and devices.
    Json status(milliseconds limit = kDefaultLimit);
    Json get_queue_count(milliseconds limit = kDefaultLimit);
    void set_max_queue_size(std::int64_t size, milliseconds limit = kDefaultLimit);
    // True when an entry was playing and is now paused.
    Json pause(milliseconds limit = kDefaultLimit);
    // True when a paused entry goes on.
    Json resume(milliseconds limit = kDefaultLimit);
    // True when the task was queued and is removed.
    Json cancel(std::int64_t task_id, milliseconds limit = kDefaultLimit);
    // Stops the current playback and empties the queue.
    void clear_queue(milliseconds limit = kDefaultLimit);
    Json list_devices(milliseconds limit = kDefaultLimit);
    // The chosen device's ID, or null for the system's default output.
    Json get_device(milliseconds limit = kDefaultLimit);
    // Chooses a listed device (nullopt: the default output); false for an unknown ID.
    Json set_device(const std::optional<std::string>& device_id, milliseconds limit = kDefaultLimit);
    void refresh_devices(milliseconds limit = kDefaultLimit);
    Json valid_device(const std::string& device_id, milliseconds limit = kDefaultLimit);
    // Encoded audio (WAV, MP3, FLAC, Ogg) as a data URI or bare Base64, or as bytes (sent as
    // Base64): the new task ID, or null when the queue is full.
    Json play_base64(const std::string& audio, const std::optional<std::string>& label = std::nullopt,
                     milliseconds limit = kDefaultLimit);
    Json play_base64(const Bytes& audio, const std::optional<std::string>& label = std::nullopt,
                     milliseconds limit = kDefaultLimit);

    // Speech: `request` is the speech object ({"text": ..., "voice": ..., ...}).
    // Synthesizes and queues the audio; the audio's bytes.
    Bytes tts(const Json& request, milliseconds limit = kDefaultLimit);
    // Synthesizes without queueing; the audio's bytes.
    Bytes tts_generate(const Json& request, milliseconds limit = kDefaultLimit);
    // Synthesizes and queues; the new task ID, or null when the queue is full.
    Json play(const Json& request, milliseconds limit = kDefaultLimit);
    // Queues the speech at once, to play as it is synthesized; the new task ID, or null when the
    // queue is full. With "open": true in `request`, the entry takes more text from speak_append.
    Json speak(const Json& request, milliseconds limit = kDefaultLimit);
    // Adds text to an open speak entry: true while it is open, false otherwise.
    Json speak_append(std::int64_t task_id, const std::string& text, milliseconds limit = kDefaultLimit);
    // Closes an open speak entry: true when it was open.
    Json speak_end(std::int64_t task_id, milliseconds limit = kDefaultLimit);
    // The synthesis's word and sentence marks, [{"type", "text", "offset_ms", "duration_ms"}, ...]
    // (from the speech cache, or synthesizing it).
    Json tts_marks(const Json& request, milliseconds limit = kDefaultLimit);
    // The voice list, filtered by the options given (an object of filter members).
    Json voices(const std::optional<Json>& filter = std::nullopt, milliseconds limit = kDefaultLimit);

    // The back-end.
    Json chat(const Json& request, milliseconds limit = kDefaultLimit);
    void clear_history(const std::string& user_id, milliseconds limit = kDefaultLimit);
    // Removes users whose last entry is older than `seconds` (the service's default when nullopt).
    void cleanup_inactive_users(std::optional<double> seconds = std::nullopt,
                                milliseconds limit = kDefaultLimit);
    Json get_all_history(milliseconds limit = kDefaultLimit);
    Json get_history(const std::string& user_id, milliseconds limit = kDefaultLimit);
    Json key_derive_sha512(const Json& request, milliseconds limit = kDefaultLimit);
    // nullopt or "" sends no Authorization header.
    Json connect_websocket(const std::optional<std::string>& token, milliseconds limit = kDefaultLimit);
    Json disconnect_websocket(std::optional<bool> should_reconnect = std::nullopt,
                              milliseconds limit = kDefaultLimit);
    Json get_websocket_status(milliseconds limit = kDefaultLimit);
    // Answers after 60 seconds with "success" false, for trying time limits (hence its own default).
    Json simulate_timeout(const Json& argument = nullptr, milliseconds limit = milliseconds(90000));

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
