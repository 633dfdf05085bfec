// The public host library: a Session (framing, checks and the reset handshake through the link's
// own code) under calls matched to their replies by request ID, notifications sorted out for the
// callbacks, and the service as a child process.
#include "native_service/host.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "child_process.hpp"
#include "core/encoding.hpp"
#include "endpoint.hpp"
#include "messages.hpp"
#include "session.hpp"

namespace native_service {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;
CallError::CallError(const std::string& what) : Error(what) {}
CallError::~CallError() = default;
Timeout::Timeout(const std::string& what) : Error(what) {}
Timeout::~Timeout() = default;

namespace {

using detail::Session;
using detail::to_public;
using Clock = std::chrono::steady_clock;

std::mutex log_mutex;
std::function<void(const std::string&)> link_log;

void log_line(const std::string& line) {
    std::lock_guard lock(log_mutex);
    if (link_log) link_log(line);
}

// The service's error reply is an object with the one member "error".
std::optional<std::string> error_text(const Content& reply) {
    if (reply.type != ContentType::json || !reply.json.is_object() || reply.json.size() != 1)
        return std::nullopt;
    const auto it = reply.json.find("error");
    if (it == reply.json.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::exception_ptr public_failure(std::exception_ptr e) {
    if (!e) return std::make_exception_ptr(Error("the link closed"));
    try {
        std::rethrow_exception(e);
    } catch (const Error&) {
        return e;
    } catch (const std::exception& x) {
        return std::make_exception_ptr(Error(x.what()));
    } catch (...) {
        return std::make_exception_ptr(Error("unknown failure"));
    }
}

template <class F>
auto guarded(F fn) {
    try {
        return fn();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace

class Host::Impl {
public:
    explicit Impl(std::string name) : endpoint_(detail::serve(name)) {}

    ~Impl() {
        end_link();  // which ends the service
        if (service_ && !service_->wait_exit(std::chrono::seconds(5))) service_->kill();
    }

    const std::string& name() const { return endpoint_->name(); }

    void set_callbacks(Callbacks c) {
        auto shared = std::make_shared<const Callbacks>(std::move(c));
        std::lock_guard lock(mutex_);
        callbacks_ = std::move(shared);
    }

    void start_service(ServiceOptions o) {
        if (service_) throw Error("the service was started already");
        ns::host::ProcessOptions po;
        po.argv.push_back(o.program);
        po.argv.insert(po.argv.end(), o.args.begin(), o.args.end());
        po.env = std::move(o.env);
        po.env["PIPE_NAME"] = name();
        po.cwd = std::move(o.cwd);
        po.record_lines = false;
        po.on_line = [this, console = std::move(o.console)](ns::host::Stream s, const std::string& line) {
            if (s == ns::host::Stream::err) {
                std::lock_guard lock(mutex_);
                last_error_line_ = line;
            }
            if (console) console(line, s == ns::host::Stream::err);
        };
        service_ = guarded([&] { return std::make_unique<ns::host::ChildProcess>(std::move(po)); });
    }

    bool wait_connected(milliseconds limit) {
        not_on_link_thread("wait_connected");
        const auto deadline = Clock::now() + limit;
        std::lock_guard accepting(accept_mutex_);
        while (!accepted_) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto connection = guarded(
                [&] { return endpoint_->accept(std::clamp(left, milliseconds(0), milliseconds(50))); });
            if (connection) {
                accepted_ = true;
                open(std::move(connection));
                break;
            }
            check_service_alive();
            if (Clock::now() >= deadline) return false;
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            if (greeted_) return true;
            if (ended_) throw Error("the link closed before the service greeted");
            if (Clock::now() >= deadline) return false;
            changed_.wait_until(lock, std::min(deadline, Clock::now() + milliseconds(50)));
            lock.unlock();
            check_service_alive();
            lock.lock();
        }
    }

    bool connected() const {
        std::lock_guard lock(mutex_);
        return session_ && !ended_;
    }

    // Sends the request and files `done` under its ID; a send that fails settles it at once.
    void request(ns::Bytes payload, const ns::UuidBytes& id, ReplyHandler done) {
        std::shared_ptr<Session> session;
        const char* refused = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                refused = "the link is closed";
            } else if (!session_) {
                refused = "the service is not connected";
            } else {
                pending_[id] = std::move(done);
                session = session_;
            }
        }
        if (refused) {
            try {
                done(std::make_exception_ptr(Error(refused)), {});
            } catch (...) {
            }
            return;
        }
        session->send(std::move(payload), [this, id](std::exception_ptr failure) {
            if (failure) settle(id, public_failure(failure), {});
        });
    }

    std::future<Content> request_future(ns::Bytes payload, const ns::UuidBytes& id) {
        auto promise = std::make_shared<std::promise<Content>>();
        auto future = promise->get_future();
        request(std::move(payload), id, [promise](std::exception_ptr failure, Content reply) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value(std::move(reply));
            }
        });
        return future;
    }

    Content wait_reply(std::future<Content> future, const ns::UuidBytes& id, const std::string& method,
                       milliseconds limit) {
        if (future.wait_for(limit) != std::future_status::ready) {
            std::lock_guard lock(mutex_);
            pending_.erase(id);
            throw Timeout("no reply to " + method + " within " + std::to_string(limit.count()) + " ms");
        }
        return future.get();
    }

    Content call(const std::string& method, ns::Bytes payload, const ns::UuidBytes& id, milliseconds limit) {
        not_on_link_thread("call");
        return wait_reply(request_future(std::move(payload), id), id, method, limit);
    }

    std::future<void> send_event(Content event) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        std::shared_ptr<Session> session;
        ns::Bytes payload;
        try {
            payload = detail::event_message(ns::uuid4(), event);
            std::lock_guard lock(mutex_);
            if (ended_) throw Error("the link is closed");
            if (!session_) throw Error("the service is not connected");
            session = session_;
        } catch (...) {
            promise->set_exception(public_failure(std::current_exception()));
            return future;
        }
        session->send(std::move(payload), [promise](std::exception_ptr failure) {
            if (failure) {
                promise->set_exception(public_failure(failure));
            } else {
                promise->set_value();
            }
        });
        return future;
    }

    std::optional<int> close(milliseconds limit) {
        not_on_link_thread("close");
        end_link();
        if (!service_) return std::nullopt;
        auto status = service_->wait_exit(limit);
        if (!status) {
            service_->kill();
            service_->wait_exit(std::chrono::seconds(5));
        }
        return status;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    bool wait_closed(milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    std::optional<int> service_exit_status(milliseconds limit) {
        if (!service_) return std::nullopt;
        return service_->wait_exit(limit);
    }

    void not_on_link_thread(const char* what) const {
        bool inside = false;
        {
            std::lock_guard lock(mutex_);
            inside = (session_ && session_->on_link_thread()) || std::this_thread::get_id() == ending_thread_;
        }
        if (inside) throw Error(std::string(what) + " from a callback would wait for the link's own thread");
    }

private:
    // Ends the link and waits for its threads, whose calls have all failed by then. A sender that
    // still holds the session finds it closed.
    void end_link() {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = std::move(session_);
        }
        if (!session) return;
        session->close();
        session->join();
    }

    void open(std::unique_ptr<detail::Connection> connection) {
        detail::SessionEvents events;
        events.message = [this](ns::RpcMessage m) { received(m); };
        events.undecodable = [this](const ns::Bytes& payload, bool crc_failed) {
            undecodable(payload, crc_failed);
        };
        events.ended = [this] { ended(); };
        events.log = log_line;
        auto session = std::make_shared<Session>(std::move(connection), std::move(events));
        {
            std::lock_guard lock(mutex_);
            session_ = session;  // callbacks from its first message on may call through it
        }
        session->start();
    }

    std::shared_ptr<const Callbacks> callbacks() {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

    void check_service_alive() {
        if (!service_ || service_->running()) return;
        const auto status = service_->wait_exit(milliseconds(0));
        std::lock_guard lock(mutex_);
        throw Error("the service exited with status " + std::to_string(status.value_or(-1)) +
                    " before it connected" + (last_error_line_.empty() ? "" : ": " + last_error_line_));
    }

    void settle(const ns::UuidBytes& id, std::exception_ptr failure, Content reply) {
        ReplyHandler done;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return;
            done = std::move(it->second);
            pending_.erase(it);
        }
        try {
            done(failure, std::move(reply));
        } catch (...) {
            // A handler's fault must not reach the link.
        }
    }

    template <class... A>
    static void invoke(const std::function<void(A...)>& fn, const auto&... args) {
        if (!fn) return;
        try {
            fn(args...);
        } catch (...) {
            // A callback's fault must not reach the link.
        }
    }

    void undecodable(const ns::Bytes& payload, bool crc_failed) {
        // A reply that cannot be read or trusted: its call learns so instead of waiting on.
        if (payload.size() < ns::HEADER_SIZE || payload[0] != ns::RpcTypes::RESPONSE) return;
        ns::UuidBytes id;
        std::memcpy(id.data(), payload.data() + 2, id.size());
        settle(id,
               std::make_exception_ptr(Error(crc_failed ? "the reply was damaged on the link (CRC mismatch)"
                                                        : "the reply could not be decoded")),
               {});
    }

    void received(ns::RpcMessage& m) {
        if (m.type == ns::RpcTypes::RESPONSE) {
            Content reply = to_public(m);
            if (auto text = error_text(reply)) {
                settle(m.id, std::make_exception_ptr(CallError(*text)), {});
            } else {
                settle(m.id, nullptr, std::move(reply));
            }
            return;
        }
        if (m.type != ns::RpcTypes::EVENT) return;  // the service sends no requests
        Content event = to_public(m);
        const auto cb = callbacks();
        const Json& j = event.json;
        const auto name_it = j.is_object() ? j.find("event") : j.end();
        const auto data_it = j.is_object() ? j.find("data") : j.end();
        if (event.type == ContentType::json && name_it != j.end() && name_it->is_string() &&
            data_it != j.end()) {
            if (cb) {
                const std::string& name = name_it->get_ref<const std::string&>();
                const Json& data = *data_it;
                if (name == "playback_add") invoke(cb->playback_add, data);
                if (name == "playback_start") invoke(cb->playback_start, data);
                if (name == "playback_ended") invoke(cb->playback_ended, data);
                if (name == "playback_paused") invoke(cb->playback_paused, data);
                if (name == "playback_resumed") invoke(cb->playback_resumed, data);
                if (name == "playback_boundary") invoke(cb->playback_boundary, data);
                if (name == "speak_failed") invoke(cb->speak_failed, data);
                if (name == "websocket_event") invoke(cb->websocket_event, data);
                invoke(cb->notification, name, data);
            }
        } else {
            if (cb) invoke(cb->event, event);
        }
        if (event.type == ContentType::text) {
            {
                std::lock_guard lock(mutex_);
                greeted_ = true;
            }
            changed_.notify_all();
        }
    }

    void ended() {
        std::map<ns::UuidBytes, ReplyHandler> waiting;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            waiting.swap(pending_);
            ending_thread_ = std::this_thread::get_id();
        }
        changed_.notify_all();
        for (auto& [id, done] : waiting) {
            try {
                done(std::make_exception_ptr(Error("the link closed before the reply came")), {});
            } catch (...) {
            }
        }
        if (const auto cb = callbacks()) invoke(cb->closed);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex accept_mutex_;
    bool accepted_ = false;  // under accept_mutex_: one connection per Host
    std::shared_ptr<const Callbacks> callbacks_;
    std::map<ns::UuidBytes, ReplyHandler> pending_;
    bool greeted_ = false;
    bool ended_ = false;
    std::thread::id ending_thread_;
    std::string last_error_line_;

    std::unique_ptr<detail::Endpoint> endpoint_;
    std::unique_ptr<ns::host::ChildProcess> service_;
    // Last: the link goes first, while what its threads' callbacks touch is still here.
    std::shared_ptr<Session> session_;
};

Host::Host(std::string endpoint)
    : impl_(guarded([&] { return std::make_unique<Impl>(std::move(endpoint)); })) {}

Host::~Host() = default;

const std::string& Host::socket_path() const { return impl_->name(); }

void Host::set_callbacks(Callbacks callbacks) { impl_->set_callbacks(std::move(callbacks)); }

void Host::start_service(ServiceOptions options) { impl_->start_service(std::move(options)); }

bool Host::wait_connected(milliseconds limit) { return impl_->wait_connected(limit); }

bool Host::connected() const { return impl_->connected(); }

Content Host::call(const std::string& method, const Json& params, milliseconds limit) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->call(method, guarded([&] { return detail::json_request(id, method, params); }), id, limit);
}

std::future<Content> Host::call_async(const std::string& method, const Json& params) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->request_future(guarded([&] { return detail::json_request(id, method, params); }), id);
}

void Host::call_async(const std::string& method, const Json& params, ReplyHandler done) {
    if (!done) throw Error("call_async needs a handler");
    const ns::UuidBytes id = ns::uuid4();
    impl_->request(guarded([&] { return detail::json_request(id, method, params); }), id, std::move(done));
}

Content Host::call_binary(const std::string& method, Bytes data, const Json& params, milliseconds limit) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->call(method, guarded([&] { return detail::binary_request(id, method, params, data); }), id,
                       limit);
}

std::future<Content> Host::call_binary_async(const std::string& method, Bytes data, const Json& params) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->request_future(guarded([&] { return detail::binary_request(id, method, params, data); }),
                                 id);
}

std::future<void> Host::send_event(Content event) { return impl_->send_event(std::move(event)); }

std::optional<int> Host::close(milliseconds limit) { return impl_->close(limit); }

bool Host::closed() const { return impl_->closed(); }

bool Host::wait_closed(milliseconds limit) const { return impl_->wait_closed(limit); }

std::optional<int> Host::service_exit_status(milliseconds limit) { return impl_->service_exit_status(limit); }

// ---- the methods, typed ----

namespace {

Json json_of(const char* method, Content reply) {
    if (reply.type == ContentType::binary) throw Error(std::string(method) + " answered bytes, not JSON");
    return std::move(reply.json);
}

Bytes bytes_of(const char* method, Content reply) {
    if (reply.type != ContentType::binary)
        throw Error(std::string(method) + " answered " + reply.json.dump() + ", not bytes");
    return std::move(reply.bytes);
}

Json optional_arg(const auto& value) { return value ? Json::array({*value}) : Json::array(); }

}  // namespace

Json Host::status(milliseconds limit) { return json_of("status", call("status", Json::array(), limit)); }
Json Host::get_queue_count(milliseconds limit) {
    return json_of("getQueueCount", call("getQueueCount", Json::array(), limit));
}
void Host::set_max_queue_size(std::int64_t size, milliseconds limit) {
    call("setMaxQueueSize", Json::array({size}), limit);
}
Json Host::pause(milliseconds limit) { return json_of("pause", call("pause", Json::array(), limit)); }
Json Host::resume(milliseconds limit) { return json_of("resume", call("resume", Json::array(), limit)); }
Json Host::cancel(std::int64_t task_id, milliseconds limit) {
    return json_of("cancel", call("cancel", Json::array({task_id}), limit));
}
void Host::clear_queue(milliseconds limit) { call("clearQueue", Json::array(), limit); }
Json Host::list_devices(milliseconds limit) {
    return json_of("listDevices", call("listDevices", Json::array(), limit));
}
Json Host::get_device(milliseconds limit) {
    return json_of("getDevice", call("getDevice", Json::array(), limit));
}
Json Host::set_device(const std::optional<std::string>& device_id, milliseconds limit) {
    return json_of("setDevice",
                   call("setDevice", Json::array({device_id ? Json(*device_id) : Json(nullptr)}), limit));
}
void Host::refresh_devices(milliseconds limit) { call("refreshDevices", Json::array(), limit); }
Json Host::valid_device(const std::string& device_id, milliseconds limit) {
    return json_of("validDevice", call("validDevice", Json::array({device_id}), limit));
}
Json Host::play_base64(const std::string& audio, const std::optional<std::string>& label,
                       milliseconds limit) {
    Json params = Json::array({audio});
    if (label) params.push_back(*label);
    return json_of("playBase64", call("playBase64", params, limit));
}
Json Host::play_base64(const Bytes& audio, const std::optional<std::string>& label, milliseconds limit) {
    return play_base64(ns::base64_encode(audio), label, limit);
}

Bytes Host::tts(const Json& request, milliseconds limit) {
    return bytes_of("tts", call("tts", Json::array({request}), limit));
}
Bytes Host::tts_generate(const Json& request, milliseconds limit) {
    return bytes_of("ttsGenerate", call("ttsGenerate", Json::array({request}), limit));
}
Json Host::play(const Json& request, milliseconds limit) {
    return json_of("play", call("play", Json::array({request}), limit));
}
Json Host::speak(const Json& request, milliseconds limit) {
    return json_of("speak", call("speak", Json::array({request}), limit));
}
Json Host::speak_append(std::int64_t task_id, const std::string& text, milliseconds limit) {
    return json_of("speakAppend", call("speakAppend", Json::array({task_id, text}), limit));
}
Json Host::speak_end(std::int64_t task_id, milliseconds limit) {
    return json_of("speakEnd", call("speakEnd", Json::array({task_id}), limit));
}
Json Host::tts_marks(const Json& request, milliseconds limit) {
    return json_of("ttsMarks", call("ttsMarks", Json::array({request}), limit));
}
Json Host::voices(const std::optional<Json>& filter, milliseconds limit) {
    return json_of("voices", call("voices", optional_arg(filter), limit));
}

Json Host::chat(const Json& request, milliseconds limit) {
    return json_of("chat", call("chat", Json::array({request}), limit));
}
void Host::clear_history(const std::string& user_id, milliseconds limit) {
    call("clearHistory", Json::array({user_id}), limit);
}
void Host::cleanup_inactive_users(std::optional<double> seconds, milliseconds limit) {
    call("cleanupInactiveUsers", optional_arg(seconds), limit);
}
Json Host::get_all_history(milliseconds limit) {
    return json_of("getAllHistory", call("getAllHistory", Json::array(), limit));
}
Json Host::get_history(const std::string& user_id, milliseconds limit) {
    return json_of("getHistory", call("getHistory", Json::array({user_id}), limit));
}
Json Host::key_derive_sha512(const Json& request, milliseconds limit) {
    return json_of("keyDeriveSha512", call("keyDeriveSha512", Json::array({request}), limit));
}
Json Host::connect_websocket(const std::optional<std::string>& token, milliseconds limit) {
    return json_of("connectWebsocket",
                   call("connectWebsocket", Json::array({token ? Json(*token) : Json(nullptr)}), limit));
}
Json Host::disconnect_websocket(std::optional<bool> should_reconnect, milliseconds limit) {
    return json_of("disconnectWebsocket", call("disconnectWebsocket", optional_arg(should_reconnect), limit));
}
Json Host::get_websocket_status(milliseconds limit) {
    return json_of("getWebsocketStatus", call("getWebsocketStatus", Json::array(), limit));
}
Json Host::simulate_timeout(const Json& argument, milliseconds limit) {
    return json_of("simulateTimeout", call("simulateTimeout", Json::array({argument}), limit));
}

void set_link_log(std::function<void(const std::string& line)> log) {
    std::lock_guard lock(log_mutex);
    link_log = std::move(log);
}

}  // namespace native_service
