// The public host library over HostLink: calls matched to their replies by request ID,
// notifications sorted out for the callbacks, the service as a child process.
#include "native_service/host.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/console.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"

namespace native_service {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;
// CallError and Timeout both derive from Error, so a caller that treats them apart must catch them
// before Error.
CallError::CallError(const std::string& what) : Error(what) {}
CallError::~CallError() = default;
Timeout::Timeout(const std::string& what) : Error(what) {}
Timeout::~Timeout() = default;

namespace {

using ns::host::HostLink;
using ns::host::Message;
using Clock = std::chrono::steady_clock;

// Guards link_log, which is shared by every Host in the process. The mutex is held while the log
// function runs, so that function must not call set_link_log().
std::mutex log_mutex;
std::function<void(const std::string&)> link_log;

void forward_console(bool, std::string_view text) {
    std::lock_guard lock(log_mutex);
    if (link_log) link_log(std::string(text));
}

// The service's JSON, in the type of the public header.
Json to_public(const ns::Json& v) {
    using T = ns::Json::value_t;
    switch (v.type()) {
        case T::object: {
            // The keys are unique already: appended without ordered_map's linear search for each.
            Json o = Json::object();
            // ordered_map derives from this vector, and through the base reference emplace_back is
            // the vector's own, without the check for an existing key. For 100 members that check
            // would cost 0 + 1 + ... + 99 = 4950 key comparisons. The member order of v is kept.
            auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(o.get_ref<Json::object_t&>());
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), to_public(it.value()));
            return o;
        }
        case T::array: {
            Json a = Json::array();
            a.get_ref<Json::array_t&>().reserve(v.size());
            for (const auto& element : v) a.push_back(to_public(element));
            return a;
        }
        case T::string: return v.get_ref<const std::string&>();
        case T::boolean: return v.get<bool>();
        case T::number_integer: return v.get<std::int64_t>();
        // Kept apart from the signed case so that values above the int64 maximum survive.
        case T::number_unsigned: return v.get<std::uint64_t>();
        case T::number_float: return v.get<double>();
        // Null lands here, as does any kind of value without a case above.
        default: return nullptr;
    }
}

// Text content ends up as a JSON string in c.json and not in c.bytes; send_event() expects the
// same arrangement. The content type is carried over as a number without a range check.
Content to_public(const Message& m) {
    Content c;
    c.type = static_cast<ContentType>(m.content_type);
    if (const auto* j = std::get_if<ns::Json>(&m.content)) {
        c.json = to_public(*j);
    } else if (const auto* s = std::get_if<std::string>(&m.content)) {
        c.json = *s;
    } else {
        c.bytes = std::get<ns::Bytes>(m.content);
    }
    return c;
}

// The service's error reply is an object with the one member "error".
std::optional<std::string> error_text(const Content& reply) {
    // A larger object that merely has an "error" member is an ordinary result: {"error":"x"} fails
    // the call, {"error":"x","id":1} is returned to the caller.
    if (reply.type != ContentType::json || !reply.json.is_object() || reply.json.size() != 1) return std::nullopt;
    const auto it = reply.json.find("error");
    if (it == reply.json.end()) return std::nullopt;
    // An error value that is not a string is passed on as its JSON text, so {"error":{"code":5}}
    // gives the message {"code":5}.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Serializing throws for strings that are not valid UTF-8. Turning that into Error here keeps the
// JSON library's exception types away from callers, and it happens before anything is sent.
std::string dump(const Json& value, const char* what) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        throw Error(std::string(what) + " cannot be sent: " + e.what());
    }
}

void put_be32(Bytes& out, std::size_t n) {
    if (n > 0xFFFFFFFFu) throw Error("too long for a binary request: " + std::to_string(n) + " bytes");
    // Most significant byte first; the cast keeps the low eight bits of each shift. For n = 300
    // the bytes are 00 00 01 2C. The check above ensures that no higher bits are lost.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// Lays out the type byte, the content type byte and the ID, in the order HostLink::deliver() reads
// them back. content_size just reserves room; the caller appends the content itself.
Bytes header(std::uint8_t type, ContentType content_type, const ns::UuidBytes& id, std::size_t content_size) {
    Bytes payload;
    payload.reserve(ns::HEADER_SIZE + content_size);
    payload.push_back(type);
    payload.push_back(static_cast<std::uint8_t>(content_type));
    payload.insert(payload.end(), id.begin(), id.end());
    return payload;
}

// Maps a failure from the link to the public Error type. A missing exception or a cancellation
// means the link is going away and is reported as such; an Error, including its subclasses, passes
// unchanged, and other exceptions keep just their text.
std::exception_ptr public_failure(std::exception_ptr e) {
    if (!e || ns::is_cancellation(e)) return std::make_exception_ptr(Error("the link closed"));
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

// Runs fn and rewraps foreign exceptions as Error. The Error clause has to come first, otherwise
// CallError and Timeout would be flattened to the base class.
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

// Works between the callers' threads, the link's thread and the child's reader threads. mutex_
// guards the callbacks, the pending calls, the two state flags and the last error line. Handlers
// and callbacks run with it released, so they may start new asynchronous requests; the blocking
// calls refuse to run on the link's thread.
class Host::Impl {
public:
    // Without recording the link keeps neither messages nor raw bytes, so a long-lived host does
    // not grow with its traffic.
    explicit Impl(std::string path) : link_(std::move(path), HostLink::Recording::none) {
        // The frame stream's lines belong to the link log, not to the host's console.
        ns::console::set_sink(forward_console);
        // The link's thread is already running at this point, but no peer is accepted until
        // wait_connected() asks for one, so both handlers are in place before the first message.
        link_.on_message = [this](const Message& m) { received(m); };
        link_.on_end = [this] { ended(); };
    }

    ~Impl() {
        try {
            if (!link_.closed() && link_.connected()) link_.close();
        } catch (...) {
        }
        // Closing the link first gives the service a chance to leave by itself. If it is still
        // running five seconds later it is killed; one that never connected was sent no close and
        // gets the same five seconds.
        if (service_ && !service_->wait_exit(std::chrono::seconds(5))) service_->signal(SIGKILL);
    }

    void set_callbacks(Callbacks c) {
        // Each set of callbacks is immutable and replaced as a whole. A notification being handled
        // during the change finishes with the set it has already taken.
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
        // Assigned after the caller's environment is moved in, so a PIPE_NAME given there cannot
        // point the service at another socket.
        po.env["PIPE_NAME"] = link_.socket_path();
        po.cwd = std::move(o.cwd);
        po.record_lines = false;
        // Runs on a reader thread of the child process, not on the link's thread. The latest
        // standard error line is kept so that check_service_alive() can quote it; the console
        // callback is called after the lock is released.
        po.on_line = [this, console = std::move(o.console)](ns::host::Stream s, const std::string& line) {
            if (s == ns::host::Stream::err) {
                std::lock_guard lock(mutex_);
                last_error_line_ = line;
            }
            if (console) console(line, s == ns::host::Stream::err);
        };
        service_ = guarded([&] { return std::make_unique<ns::host::ChildProcess>(std::move(po)); });
    }

    // Waits in two stages under one deadline: first for the connection, then for the service's
    // greeting. Both stages wait in slices of at most 50 ms so that a service that dies at startup
    // is reported by an exception instead of using up the whole limit. Returns false when the
    // deadline passes.
    bool wait_connected(milliseconds limit) {
        not_on_link_thread("wait_connected");
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            // Clamping keeps an expired deadline from giving a negative wait, and means that even
            // a limit of 0 tries once. With a limit of 120 ms the waits are about 50, 50 and 20
            // ms.
            if (link_.accept(std::clamp(left, milliseconds(0), milliseconds(50)))) break;
            check_service_alive();
            if (Clock::now() >= deadline) return false;
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            // Tested before ended_, so a service that greeted and then closed straight away still
            // counts as having connected.
            if (greeted_) return true;
            if (ended_) throw Error("the link closed before the service greeted");
            if (Clock::now() >= deadline) return false;
            changed_.wait_until(lock, std::min(deadline, Clock::now() + milliseconds(50)));
            // check_service_alive() locks mutex_ itself when it builds its message, and the mutex
            // is not recursive.
            lock.unlock();
            check_service_alive();
            lock.lock();
        }
    }

    bool connected() const { return link_.connected() && !link_.closed(); }

    // Sends the request and files `done` under its ID; a send that fails settles it at once.
    void request(Bytes payload, const ns::UuidBytes& id, ReplyHandler done) {
        const char* refused = nullptr;
        {
            // The handler is filed before the payload is posted, so a reply cannot arrive ahead of
            // it. ended() sets its flag and takes over the pending calls under this same mutex, so
            // a request is either refused here or failed there, and none is left waiting.
            std::lock_guard lock(mutex_);
            if (ended_) {
                refused = "the link is closed";
            } else if (!link_.connected()) {
                refused = "the service is not connected";
            } else {
                pending_[id] = std::move(done);
            }
        }
        if (refused) {
            // done was not moved on the refused paths and is still usable. It runs on the caller's
            // thread here, whereas replies and later failures reach it on the link's thread.
            try {
                done(std::make_exception_ptr(Error(refused)), {});
            } catch (...) {
            }
            return;
        }
        // A successful send settles nothing, as the reply does that. If the reply, a timeout or
        // the end of the link already removed the ID, settle() finds nothing and returns.
        link_.post_payload(std::move(payload), [this, id](std::exception_ptr failure) {
            if (failure) settle(id, public_failure(failure), {});
        });
    }

    std::future<Content> request_future(Bytes payload, const ns::UuidBytes& id) {
        // The promise has to outlive this function inside the handler. It is set at most once,
        // because a handler is taken out of pending_ before it is called.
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
            // Forgetting the ID makes settle() ignore a reply that arrives later, and keeps
            // timed-out calls from piling up in pending_.
            pending_.erase(id);
            throw Timeout("no reply to " + method + " within " + std::to_string(limit.count()) + " ms");
        }
        // Rethrows what the handler stored: CallError for an error reply, Error when the send
        // failed or the link closed.
        return future.get();
    }

    // The content is one object with the method before the params, such as
    // {"method":"setMaxQueueSize","params":[0]}.
    static Bytes json_request(const ns::UuidBytes& id, const std::string& method, const Json& params) {
        Json content = Json::object();
        content["method"] = method;
        content["params"] = params;
        const std::string text = dump(content, "the request");
        Bytes payload = header(ns::RpcTypes::REQUEST, ContentType::json, id, text.size());
        payload.insert(payload.end(), text.begin(), text.end());
        return payload;
    }

    static Bytes binary_request(const ns::UuidBytes& id, const std::string& method, const Json& params,
                                const Bytes& data) {
        const std::string args = dump(params, "the params");
        // The 8 covers the two four-byte lengths before the method and the params. The data has no
        // length and runs to the end: method "play", params [] and 3 bytes of data make 8 + 4 + 2
        // + 3 = 17 bytes after the header.
        Bytes payload = header(ns::RpcTypes::REQUEST, ContentType::binary, id, 8 + method.size() + args.size() + data.size());
        put_be32(payload, method.size());
        payload.insert(payload.end(), method.begin(), method.end());
        put_be32(payload, args.size());
        payload.insert(payload.end(), args.begin(), args.end());
        payload.insert(payload.end(), data.begin(), data.end());
        return payload;
    }

    // Failures are reported through the returned future, including those found before anything is
    // posted, so a caller handles them in one place.
    std::future<void> send_event(Content event) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        Bytes payload;
        try {
            const ns::UuidBytes id = ns::uuid4();
            // Text is normally a string in event.json, the way received events carry it. Text
            // without such a string is taken from event.bytes and sent as it is.
            if (event.type == ContentType::binary || (event.type == ContentType::text && !event.json.is_string())) {
                payload = header(ns::RpcTypes::EVENT, event.type, id, event.bytes.size());
                payload.insert(payload.end(), event.bytes.begin(), event.bytes.end());
            } else if (event.type == ContentType::text) {
                const auto& text = event.json.get_ref<const std::string&>();
                payload = header(ns::RpcTypes::EVENT, event.type, id, text.size());
                payload.insert(payload.end(), text.begin(), text.end());
            } else if (event.type == ContentType::json) {
                const std::string text = dump(event.json, "the event");
                payload = header(ns::RpcTypes::EVENT, event.type, id, text.size());
                payload.insert(payload.end(), text.begin(), text.end());
            } else {
                throw Error("unknown content type " + std::to_string(static_cast<int>(event.type)));
            }
            // The lock is released at the end of the try block, so the link may still close before
            // the post below; that send then reports its failure through the promise.
            std::lock_guard lock(mutex_);
            if (ended_) throw Error("the link is closed");
            if (!link_.connected()) throw Error("the service is not connected");
        } catch (...) {
            promise->set_exception(public_failure(std::current_exception()));
            return future;
        }
        // Events get no reply and are not filed in pending_. The future becomes ready when the
        // link has finished sending, which says nothing about the service having handled the
        // event.
        link_.post_payload(std::move(payload), [promise](std::exception_ptr failure) {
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
        guarded([&] {
            if (!link_.closed()) link_.close();
            return 0;
        });
        if (!service_) return std::nullopt;
        auto status = service_->wait_exit(limit);
        // The status stays empty after a kill, so the caller can tell a forced end from an exit
        // within the limit. The second wait gives the killed process time to be collected, and its
        // result is dropped.
        if (!status) {
            service_->signal(SIGKILL);
            service_->wait_exit(std::chrono::seconds(5));
        }
        return status;
    }

    std::optional<int> service_exit_status(milliseconds limit) {
        if (!service_) return std::nullopt;
        return service_->wait_exit(limit);
    }

    // Replies and the end of the link are delivered by the link's own thread. If a callback
    // blocked that thread waiting for one of them, nothing could arrive to wake it.
    void not_on_link_thread(const char* what) const {
        if (link_.on_link_thread())
            throw Error(std::string(what) + " from a callback would wait for the link's own thread");
    }

private:
    // Returns a share of the current set so that callbacks can run without the lock and stay alive
    // even if set_callbacks() replaces them meanwhile.
    std::shared_ptr<const Callbacks> callbacks() {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

    void check_service_alive() {
        if (!service_ || service_->running()) return;
        // Taken before the lock, because the reader thread needs mutex_ to store the last error
        // line while wait_exit() gives the output time to come in.
        const auto status = service_->wait_exit(milliseconds(0));
        std::lock_guard lock(mutex_);
        throw Error("the service exited with status " + std::to_string(status.value_or(-1)) +
                    " before it connected" + (last_error_line_.empty() ? "" : ": " + last_error_line_));
    }

    // Removing the entry under the lock decides who answers a call: a reply, a failed send, a
    // timeout and the end of the link may compete, and whichever takes the entry first wins. The
    // handler then runs unlocked and may issue another request.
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

    // The parameter types come from the std::function alone and the arguments are passed as const
    // references, so one value can go to several callbacks in turn.
    template <class... A>
    static void invoke(const std::function<void(A...)>& fn, const auto&... args) {
        if (!fn) return;
        try {
            fn(args...);
        } catch (...) {
            // A callback's fault must not reach the link.
        }
    }

    void received(const Message& m) {
        if (!m.decoded) {
            // Content the RPC layer cannot read: a call waiting for it learns so instead of waiting on.
            if (m.type == ns::RpcTypes::RESPONSE && m.payload.size() >= ns::HEADER_SIZE)
                settle(m.id, std::make_exception_ptr(Error("the reply could not be decoded")), {});
            return;
        }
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
        // A notification is an object with a string "event" and a "data" member.
        // {"event":"playback_ended","data":{}} goes to playback_ended and then to notification;
        // without "data" the same object goes to the general event callback instead, as do text
        // and binary events.
        if (event.type == ContentType::json && name_it != j.end() && name_it->is_string() && data_it != j.end()) {
            if (cb) {
                const std::string& name = name_it->get_ref<const std::string&>();
                const Json& data = *data_it;
                if (name == "playback_add") invoke(cb->playback_add, data);
                if (name == "playback_start") invoke(cb->playback_start, data);
                if (name == "playback_ended") invoke(cb->playback_ended, data);
                if (name == "websocket_event") invoke(cb->websocket_event, data);
                invoke(cb->notification, name, data);
            }
        } else {
            if (cb) invoke(cb->event, event);
        }
        // Any text event counts as the greeting. The flag is set after the callback has returned,
        // so the event callback has seen the greeting before wait_connected() reports success.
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
            // Swapped out under the same lock that sets ended_, so no request can be filed after
            // the swap. The handlers then run unlocked, and closed is called after all of them.
            waiting.swap(pending_);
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

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const Callbacks> callbacks_;
    // Calls sent or about to be sent that have no answer yet, by request ID. Taking an entry out
    // carries the duty to finish that call.
    std::map<ns::UuidBytes, ReplyHandler> pending_;
    // Set by the first text event and not cleared again; ended_ is likewise one-way, so a Host
    // serves a single connection.
    bool greeted_ = false;
    bool ended_ = false;
    std::string last_error_line_;

public:
    // Last: the link goes first, while what its thread's callbacks touch is still here.
    std::unique_ptr<ns::host::ChildProcess> service_;
    HostLink link_;
};

// Creating Impl opens the socket, and a path that cannot be served surfaces as the public Error.
Host::Host(std::string socket_path) : impl_(guarded([&] { return std::make_unique<Impl>(std::move(socket_path)); })) {}

Host::~Host() = default;

const std::string& Host::socket_path() const { return impl_->link_.socket_path(); }

void Host::set_callbacks(Callbacks callbacks) { impl_->set_callbacks(std::move(callbacks)); }

void Host::start_service(ServiceOptions options) { impl_->start_service(std::move(options)); }

bool Host::wait_connected(milliseconds limit) { return impl_->wait_connected(limit); }

bool Host::connected() const { return impl_->connected(); }

Content Host::call(const std::string& method, const Json& params, milliseconds limit) {
    impl_->not_on_link_thread("call");
    const ns::UuidBytes id = ns::uuid4();
    return impl_->wait_reply(impl_->request_future(Impl::json_request(id, method, params), id), id, method, limit);
}

// A request that cannot be serialized throws here, while link failures and error replies come
// through the future. This may be called from a callback, but waiting for the future there would
// block the thread that has to fulfil it.
std::future<Content> Host::call_async(const std::string& method, const Json& params) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->request_future(Impl::json_request(id, method, params), id);
}

void Host::call_async(const std::string& method, const Json& params, ReplyHandler done) {
    // Checked up front because handler exceptions are swallowed later, which would hide the call
    // of an empty handler.
    if (!done) throw Error("call_async needs a handler");
    const ns::UuidBytes id = ns::uuid4();
    impl_->request(Impl::json_request(id, method, params), id, std::move(done));
}

Content Host::call_binary(const std::string& method, Bytes data, const Json& params, milliseconds limit) {
    impl_->not_on_link_thread("call_binary");
    const ns::UuidBytes id = ns::uuid4();
    auto future = impl_->request_future(Impl::binary_request(id, method, params, data), id);
    return impl_->wait_reply(std::move(future), id, method, limit);
}

std::future<Content> Host::call_binary_async(const std::string& method, Bytes data, const Json& params) {
    const ns::UuidBytes id = ns::uuid4();
    return impl_->request_future(Impl::binary_request(id, method, params, data), id);
}

std::future<void> Host::send_event(Content event) { return impl_->send_event(std::move(event)); }

std::optional<int> Host::close(milliseconds limit) { return impl_->close(limit); }

bool Host::closed() const { return impl_->link_.closed(); }

bool Host::wait_closed(milliseconds limit) const { return impl_->link_.wait_closed(limit); }

std::optional<int> Host::service_exit_status(milliseconds limit) { return impl_->service_exit_status(limit); }

// Applies to the whole process, not to one Host. An empty function silences the log.
void set_link_log(std::function<void(const std::string& line)> log) {
    {
        std::lock_guard lock(log_mutex);
        link_log = std::move(log);
    }
    // Set after log_mutex is released, since a line coming through the sink takes that mutex
    // itself.
    ns::console::set_sink(forward_console);
}

}  // namespace native_service
