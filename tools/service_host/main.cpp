// service_host: a stand-in for the host application, for trying the service by hand.
// See README.md for the command line and the output format.
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/encoding.hpp"
#include "service_host/child_process.hpp"
#include "service_host/host_link.hpp"

using namespace ns;
using namespace ns::host;
using namespace std::chrono_literals;

namespace {

// Turns the command line, or lines of standard input when it names no action, into actions and
// performs them in order over one HostLink. main() parses the options first; run() then serves the
// socket, starts the service if asked, waits for the connection, performs the actions and closes
// the link. perform() sends from the main thread, while received messages reach Printer on the
// link's thread. Printer writes each as a JSON line and, under one mutex, records the
// notifications and task ID that later actions wait for or insert. The JSON lines go to the
// original standard output, notes and the service's console lines to standard error.
constexpr const char* kUsage =
    "usage: service_host [--socket PATH] [--service BINARY | --wait] [--timeout SEC] [--listen SEC]\n"
    "                    [--save-binary DIR] [--clock] [--call 'method [json]'] [--event-file PATH]\n"
    "                    [--binary-call METHOD PATH] [--until EVENT] [--sleep SEC]\n"
    "                    [method ['json params'] ...]\n"
    "With no calls, reads lines 'method [json params]' (or '--until EVENT', '--sleep SEC') from\n"
    "standard input. \"$task\" in params stands for the task ID of the last speak, play or playBase64.\n";

// Which fields count depends on `kind`: `params` serves the two kinds of call, `path` serves
// binary_call and event_file. parse() builds some actions with positional braces, so the order of
// the fields matters.
struct Action {
    enum Kind { call, binary_call, event_file, until, sleep } kind = call;
    std::string method;  // the notification's name for `until`
    Json params = Json::array();
    std::string path;
    double seconds = 0;  // for `sleep`
};

struct Options {
    std::string socket;
    std::string service;
    bool wait = false;
    // Left unset rather than given a default, because run() chooses different ones: 30 seconds for
    // a service it starts to connect, no practical limit for one started by hand, and 120 seconds
    // for a reply.
    std::optional<double> timeout;
    double listen = 0;
    std::string save_dir;
    bool clock = false;
    std::vector<Action> actions;
};

// Kept apart from other failures so that main() can answer it with the usage text and status 2,
// while the standard input loop in run() reports the bad line and reads on.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The result is a view into the caller's text, which must outlive it. The casts are needed because
// std::isspace is undefined for negative char values, as bytes above 127 can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "method [json params]"
Action parse_call(std::string_view line) {
    line = trim(line);
    Action a;
    const auto space = line.find_first_of(" \t");
    a.method = std::string(line.substr(0, space));
    // Without a space the whole line is the method and the params stay an empty array. With one,
    // `rest` cannot be empty, since the line has already been trimmed at its end.
    if (space != std::string_view::npos) {
        const auto rest = trim(line.substr(space));
        auto params = parse_json(rest);
        if (!params) throw UsageError("invalid JSON params for " + a.method + ": " + std::string(rest));
        a.params = std::move(*params);
    }
    if (a.method.empty()) throw UsageError("empty method name");
    return a;
}

double seconds_arg(const std::string& opt, const std::string& v) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // The number must take up the whole argument: "1.5" passes, while "5s" stops at the "s" and an
    // empty string converts nothing, so both are refused.
    if (end == v.c_str() || *end || d < 0) throw UsageError(opt + " takes a number of seconds");
    return d;
}

Action until_action(const std::string& event) {
    if (event.empty()) throw UsageError("--until takes a notification's name");
    Action a;
    a.kind = Action::until;
    a.method = event;
    return a;
}

Action sleep_action(const std::string& seconds) {
    Action a;
    a.kind = Action::sleep;
    a.seconds = seconds_arg("--sleep", seconds);
    return a;
}

// A line of standard input: a call, or one of the waits.
Action parse_line(std::string_view line) {
    line = trim(line);
    for (const std::string_view wait : {"--until", "--sleep"}) {
        // The option must be the whole word. "--until playback_ended" becomes a wait, but
        // "--untilx" falls through to parse_call() and is taken as a method name.
        if (line.starts_with(wait) &&
            (line.size() == wait.size() || std::isspace(static_cast<unsigned char>(line[wait.size()])))) {
            const std::string arg(trim(line.substr(wait.size())));
            return wait == "--until" ? until_action(arg) : sleep_action(arg);
        }
    }
    return parse_call(line);
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps `i` onto the option's value, so the loop does not see that value as an argument of
        // its own. `a` goes on naming the option, because it refers to the element and `args` is
        // never resized.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stderr);
            std::exit(0);
        } else if (a == "--socket") {
            o.socket = value();
        } else if (a == "--service") {
            o.service = value();
        } else if (a == "--wait") {
            o.wait = true;
        } else if (a == "--timeout") {
            o.timeout = seconds_arg(a, value());
        } else if (a == "--listen") {
            o.listen = seconds_arg(a, value());
        } else if (a == "--save-binary") {
            o.save_dir = value();
        } else if (a == "--clock") {
            o.clock = true;
        } else if (a == "--until") {
            o.actions.push_back(until_action(value()));
        } else if (a == "--sleep") {
            o.actions.push_back(sleep_action(value()));
        } else if (a == "--call") {
            o.actions.push_back(parse_call(value()));
        } else if (a == "--event-file") {
            o.actions.push_back(Action{Action::event_file, {}, {}, value()});
        } else if (a == "--binary-call") {
            // The method and the path are taken in two statements, in command line order, since
            // each value() call moves on by one argument.
            Action act{Action::binary_call, value(), Json::array(), {}};
            act.path = value();
            o.actions.push_back(std::move(act));
        } else if (a.starts_with("--")) {
            throw UsageError("unknown option " + a);
        } else {
            Action act;
            act.method = a;
            // The next argument is this call's params when it reads as JSON.
            if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
                if (auto p = parse_json(args[i + 1])) {
                    act.params = std::move(*p);
                    ++i;
                }
            }
            o.actions.push_back(std::move(act));
        }
    }
    if (o.wait && !o.service.empty()) throw UsageError("--service and --wait exclude each other");
    return o;
}

// Throws when the file cannot be opened; perform() catches that and reports it as a failed send.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two digits a byte, so the default limit gives at most 64 characters; callers print the full size
// beside it.
std::string hex_prefix(const Bytes& b, std::size_t n = 32) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < n; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

// When to_wire() throws, the fallback still yields a printable line: dump() with the replace
// handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string wire_text(const Json& j) {
    try {
        return to_wire(j);
    } catch (const std::exception&) {
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

Json content_type_name(std::uint8_t t) {
    switch (t) {
        case RpcContentTypes::TEXT:
            return "TEXT";
        case RpcContentTypes::JSON:
            return "JSON";
        case RpcContentTypes::BINARY:
            return "BINARY";
        default:
            // An unknown type is shown as its number, which is why the function returns Json and
            // not a string.
            return t;
    }
}

bool queues_a_task(const std::string& method) {
    return method == "speak" || method == "play" || method == "playBase64";
}

// Replaces each string "$task" in `params` with the task ID (null when there is none).
void put_task(Json& params, const Json& task) {
    // Only a string that is exactly "$task" is replaced; "id $task" stays as it is. Arrays and
    // objects are searched at any depth, but object keys are left alone. Replacing the value
    // itself keeps the ID's JSON type, so a number does not become text.
    if (params.is_string() && params.get_ref<const std::string&>() == "$task") {
        params = task;
    } else if (params.is_structured()) {
        for (auto& member : params) put_task(member, task);
    }
}

// Used by two threads: the link's thread calls message(), the main thread the rest. `mutex_`
// guards the maps, the counter, the task ID and the output, so lines never mix.
class Printer {
public:
    Printer(std::FILE* out, std::string save_dir, bool clock)
        : out_(out), save_dir_(std::move(save_dir)), clock_(clock) {}

    // Must be called before the request is sent: the reply arrives on the link's thread and could
    // otherwise be printed before its method is known, with null in its place. With the clock on,
    // it also prints a "sent" line to time the reply against.
    void expect(const UuidBytes& id, std::string method) {
        std::lock_guard lock(mutex_);
        if (clock_) {
            Json line = Json::object();
            line["sent"] = uuid_text(id);
            line["method"] = method;
            print_locked(line);
        }
        methods_[uuid_text(id)] = std::move(method);
    }

    // How many notifications have come so far: a mark for wait_notification().
    std::size_t notifications() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until a notification `name` came after `mark`; false after `limit` or when `gone`.
    bool wait_notification(const std::string& name, std::size_t mark, std::chrono::milliseconds limit,
                           const std::function<bool()>& gone) {
        // `gone` runs with `mutex_` held, so it must not call back into this Printer.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (true) {
            const auto it = last_.find(name);
            // Compares positions, not mere presence. With a mark of 3, a playback_ended that was
            // notification 5 satisfies the wait even if it came before the wait began, while one
            // that was notification 2 does not.
            if (it != last_.end() && it->second > mark) return true;
            if (gone() || std::chrono::steady_clock::now() >= deadline) return false;
            // The wait is cut into 100 ms slices because only track() signals `changed_`; the end
            // of the link is noticed by asking `gone` again.
            changed_.wait_for(lock, 100ms);
        }
    }
    // The task ID of the last speak, play or playBase64 answered with one.
    Json task() {
        std::lock_guard lock(mutex_);
        return task_;
    }

    void message(const Message& m) {
        const std::string id = uuid_text(m.id);
        Json line = Json::object();
        if (!m.decoded) {
            // A payload shorter than the header has no complete ID to show, hence the null.
            line["dropped"] = m.payload.size() >= HEADER_SIZE ? Json(id) : Json(nullptr);
            line["size"] = m.payload.size();
            line["hex"] = hex_prefix(m.payload);
            print(line);
            return;
        }
        const char* kind = m.type == RpcTypes::RESPONSE  ? "reply"
                           : m.type == RpcTypes::EVENT   ? "event"
                           : m.type == RpcTypes::REQUEST ? "request"
                                                         : "message";
        line[kind] = id;
        if (m.type == RpcTypes::RESPONSE) {
            // This lock ends with its block; the mutex is not recursive, so it must be released
            // before it is taken again below.
            std::lock_guard lock(mutex_);
            auto it = methods_.find(id);
            line["method"] = it != methods_.end() ? Json(it->second) : Json(nullptr);
        }
        if (std::string_view(kind) == "message") line["message_type"] = m.type;
        line["content_type"] = content_type_name(m.content_type);
        // Built before the lock is taken, so that saving a large binary to disk does not hold up
        // the main thread.
        line[m.type == RpcTypes::RESPONSE ? "result" : "content"] = content(m, id);
        // Recording and printing share one lock, so a thread waiting for this notification can go
        // on only after its line has been written.
        std::lock_guard lock(mutex_);
        track(line);
        print_locked(line);
    }

    void print(const Json& line) {
        std::lock_guard lock(mutex_);
        print_locked(line);
    }

private:
    // Relies on message() having set "method" and "result" on every reply, since the const
    // operator[] must not be used with a missing key.
    void track(const Json& line) {
        if (line.contains("reply")) {
            const Json& method = line["method"];
            const Json& result = line["result"];
            // Any other result, such as an error object, leaves the previous task ID in place. A
            // reply whose ID was never given to expect() has a null method and is passed over.
            if (method.is_string() && queues_a_task(method.get<std::string>()) && result.is_number_integer())
                task_ = result;
            return;
        }
        const Json* c = line.contains("content") ? &line["content"] : nullptr;
        if (c && c->is_object() && c->contains("event") && (*c)["event"].is_string()) {
            // Stores the running count as this name's latest position; an earlier position of the
            // same name is overwritten, which is enough for a "later than the mark" test.
            last_[(*c)["event"].get<std::string>()] = ++count_;
            changed_.notify_all();
        }
    }

    // The caller must hold `mutex_`. The line is taken by value so that "ms", counted from the
    // Printer's construction, can be added without changing the caller's copy. Flushing after each
    // line lets a program reading through a pipe see it at once.
    void print_locked(Json line) {
        if (clock_) {
            line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
        }
        const std::string text = wire_text(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
    }

    Json content(const Message& m, const std::string& id) {
        if (auto* s = std::get_if<std::string>(&m.content)) return *s;
        if (auto* j = std::get_if<Json>(&m.content)) return *j;
        const Bytes& b = std::get<Bytes>(m.content);
        Json summary = Json::object();
        summary["size"] = b.size();
        summary["hex"] = hex_prefix(b);
        // The directory must already exist, as ofstream does not create it; if the file cannot be
        // opened, "saved" is null and the message is still printed. The name is the message's ID,
        // so a reply's file can be matched to its call.
        if (!save_dir_.empty()) {
            const std::string path = save_dir_ + "/" + id + ".bin";
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            summary["saved"] = f ? Json(path) : Json(nullptr);
        }
        return summary;
    }

    std::FILE* out_;
    std::string save_dir_;
    const bool clock_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> methods_;
    std::size_t count_ = 0;                    // notifications so far
    std::map<std::string, std::size_t> last_;  // each name's latest, as a count
    Json task_ = nullptr;
};

// One write a line: the service's forwarded lines come from other threads and must not land inside it.
void note(const std::string& text) { std::cerr << ("[host] " + text + "\n") << std::flush; }

// Sends one action and, for calls, waits for its reply; false when the link is gone or the
// reply does not come in time. `mark`: the notifications that had come when the last call or
// event was sent, which an `until` waits past.
bool perform(HostLink& link, Printer& printer, const Action& a, std::chrono::milliseconds limit,
             std::size_t& mark) {
    // Leaves `mark` as it was, so several waits in a row all look past the same call:
    // playback_start and then playback_ended are both found even if both came before the first
    // wait.
    if (a.kind == Action::until) {
        if (printer.wait_notification(a.method, mark, limit, [&] { return link.closed(); })) return true;
        note(link.closed() ? "the link ended before " + a.method + " came"
                           : "no " + a.method + " within the time limit");
        return false;
    }
    if (a.kind == Action::sleep) {
        // A sleep that the end of the link cuts short: 1.5 seconds becomes a wait of up to 1500
        // ms, and the action fails if the link has ended by then.
        link.wait_closed(std::chrono::milliseconds(std::int64_t(a.seconds * 1000)));
        return !link.closed();
    }
    UuidBytes id = uuid4();
    // Taken before sending, so that a notification that overtakes the reply still counts as coming
    // after this call.
    mark = printer.notifications();
    try {
        if (a.kind == Action::event_file) {
            link.send_message(RpcTypes::EVENT, RpcContentTypes::BINARY, id, read_file(a.path));
            // An event has no reply to wait for, so it is done once its bytes were handed to the
            // socket.
            return true;
        }
        Json params = a.params;
        // Done on a copy at sending time, not while parsing, because the ID comes from an earlier
        // reply. That reply is already recorded: on_message runs before wait_reply() can see a
        // message.
        put_task(params, printer.task());
        printer.expect(id, a.method);
        if (a.kind == Action::binary_call) {
            link.send_payload(binary_request_payload(id, a.method, params, read_file(a.path)));
        } else {
            link.request(id, a.method, params);
        }
    } catch (const std::exception& e) {
        note(std::string("send failed: ") + e.what());
        // A failed send, for instance from an unreadable file, is only noted while the link is
        // open, and the next action still runs.
        return !link.closed();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Short slices let the end of the link be noticed within about 100 ms instead of after the
        // whole limit.
        if (link.wait_reply(id, 100ms)) return true;
        if (link.closed()) {
            note("the link ended before the reply to " + a.method + " came");
            return false;
        }
    }
    note("no reply to " + a.method + " within the time limit");
    return false;
}

int run(const Options& o) {
    // Our own frame stream prints on standard output; keep that free for the JSON lines.
    const int out_fd = ::dup(1);
    ::dup2(2, 1);
    std::FILE* out = ::fdopen(out_fd, "w");
    // Declared before the link, whose callback refers to it, so that it is destroyed after the
    // link.
    Printer printer(out, o.save_dir, o.clock);

    std::string temp_dir;
    std::string socket = o.socket;
    if (socket.empty()) {
        char tmpl[] = "/tmp/service_host.XXXXXX";
        if (!::mkdtemp(tmpl)) throw Error("cannot make a temporary directory");
        temp_dir = tmpl;
        socket = temp_dir + "/host.sock";
    }
    int status = 0;
    {
        // The link and the child process live in this inner block so that both are gone before the
        // temporary directory is removed.
        HostLink link(socket);
        link.on_message = [&](const Message& m) { printer.message(m); };

        std::unique_ptr<ChildProcess> service;
        if (!o.service.empty()) {
            ProcessOptions po;
            po.argv = {o.service};
            po.env["PIPE_NAME"] = socket;
            po.on_line = [](Stream s, const std::string& line) {
                std::cerr << (s == Stream::out ? "[service] " : "[service stderr] ") + line + "\n"
                          << std::flush;
            };
            service = std::make_unique<ChildProcess>(std::move(po));
        } else {
            note("serving " + socket + "; start the service with PIPE_NAME=" + socket);
        }

        const auto accept_limit = o.timeout ? std::chrono::milliseconds(std::int64_t(*o.timeout * 1000))
                                  : service ? std::chrono::milliseconds(30000)
                                            : std::chrono::milliseconds::max();
        const auto reply_limit = std::chrono::milliseconds(std::int64_t(o.timeout.value_or(120) * 1000));
        // milliseconds::max() would overflow when added to a clock that counts in nanoseconds. The
        // cap of 2^40 ms is about 34 years, which still fits.
        const auto accept_deadline =
            std::chrono::steady_clock::now() + std::min(accept_limit, std::chrono::milliseconds(1LL << 40));
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < accept_deadline) {
            up = link.accept(200ms);
            // A service that has already exited will never connect, so there is no point in
            // waiting out the limit. Otherwise each turn goes on with the same pending accept.
            if (!up && service && !service->running()) break;
        }
        if (!up) {
            note("the service did not connect");
            status = 1;
        } else {
            note("connected");
            bool ok = true;
            std::size_t mark = 0;
            // Stops at the first action that fails; `ok` then also skips the listening below and
            // makes the exit status 1.
            for (const auto& a : o.actions)
                if (!(ok = perform(link, printer, a, reply_limit, mark))) break;
            // Standard input is read only when the command line gave no actions. The prompt
            // appears only on a terminal, and end of input leaves `ok` true, so the listening time
            // still follows.
            if (ok && o.actions.empty()) {
                const bool tty = ::isatty(0);
                std::string line;
                while (ok) {
                    if (tty) std::cerr << "> " << std::flush;
                    if (!std::getline(std::cin, line)) break;
                    const auto t = trim(line);
                    if (t.empty() || t.front() == '#') continue;
                    try {
                        ok = perform(link, printer, parse_line(t), reply_limit, mark);
                    } catch (const UsageError& e) {
                        note(e.what());
                    }
                }
            }
            const auto listen_end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::int64_t(o.listen * 1000));
            // The body is empty because wait_closed() does the waiting. The service ending the
            // link during this time is not counted as a failure, and with the default of 0 seconds
            // the loop ends at once.
            while (ok && std::chrono::steady_clock::now() < listen_end && !link.wait_closed(100ms)) {
            }
            if (!ok) status = 1;
            if (!link.closed()) link.close();
            note("link closed");
        }
        if (service) {
            // The service gets 10 seconds to exit by itself and 5 more after SIGKILL. If no status
            // is known even then, -1 is reported, which like any other nonzero status makes this
            // program return 1.
            auto code = service->wait_exit(10s);
            if (!code) {
                note("the service did not exit; killing it");
                service->signal(SIGKILL);
                code = service->wait_exit(5s);
            }
            const int exit_status = code.value_or(-1);
            note("service exited with status " + std::to_string(exit_status));
            Json line = Json::object();
            line["service_exit"] = exit_status;
            printer.print(line);
            if (exit_status != 0) status = 1;
        }
    }
    // Empty when --socket was given, so a directory chosen by the user is never removed.
    if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Parsing has its own try block, so a bad command line returns 2 before any socket or process
    // exists, while failures of the run itself return 1.
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "service_host: " << e.what() << "\n" << kUsage;
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "service_host: " << e.what() << "\n";
        return 1;
    }
}
