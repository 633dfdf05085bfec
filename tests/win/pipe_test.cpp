// The named-pipe client over the real kernel32, against a real named-pipe server in the same
// process (and so the same Wine prefix): opening, small and multi-megabyte units, the host closing
// mid-read and mid-write, cancelled reads and writes while the other direction goes on, close
// during pending I/O, and telling who serves the pipe.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "check.hpp"
#include "core/task.hpp"
#include "link/name_pipe.hpp"
#include "pipe_ops.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::win::test;
using ns::wintest::Checks;
using Client = ns::win::NamedPipeClient;

// The counter gives each call a name of its own, even when `what` repeats.
std::string unique_name(const char* what) {
    static int n = 0;
    return "\\\\.\\pipe\\ns-pipe-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) +
           "-" + what;
}

// The host's end: a blocking byte-mode server with one instance.
class Server {
public:
    // Opened without the overlapped flag, so its calls block their thread; tests that need long
    // ones run them through std::async. The single instance makes the pipe busy for a second
    // client, and the 64 KiB buffers are far smaller than the units that tests need to stay
    // pending.
    explicit Server(const std::string& name) {
        const std::u16string wide = ns::win::utf16(name);
        h_ = CreateNamedPipeW(reinterpret_cast<const wchar_t*>(wide.c_str()), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    }
    ~Server() { close(); }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    // Link::open() connects the client first, so the usual outcome is ERROR_PIPE_CONNECTED.
    bool accept() { return ConnectNamedPipe(h_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }
    bool write(const Bytes& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            DWORD n = 0;
            if (!WriteFile(h_, data.data() + off, static_cast<DWORD>(data.size() - off), &n, nullptr))
                return false;
            off += n;
        }
        return true;
    }
    // Exactly n bytes, or fewer when the link ends.
    Bytes read(std::size_t n) {
        Bytes out(n);
        std::size_t off = 0;
        while (off < n) {
            DWORD got = 0;
            if (!ReadFile(h_, out.data() + off, static_cast<DWORD>(std::min<std::size_t>(n - off, 1 << 20)),
                          &got, nullptr) ||
                got == 0)
                break;
            off += got;
        }
        // Cut to what arrived, so an empty result for n > 0 means the link has ended.
        out.resize(off);
        return out;
    }
    // May be called again: tests close the server early and the destructor closes it once more.
    void close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    // How far this server may act as its client (once the client has written): a
    // SECURITY_IMPERSONATION_LEVEL, or -1 when it cannot be told.
    int client_impersonation_level() {
        // From here the thread runs as the client until RevertToSelf(), which every path after a
        // success passes through. OpenThreadToken's TRUE checks access against the process's own
        // identity, not the one being impersonated.
        if (!ImpersonateNamedPipeClient(h_)) return -1;
        HANDLE token = nullptr;
        SECURITY_IMPERSONATION_LEVEL level{};
        DWORD size = 0;
        const bool known = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
                           GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
        if (token != nullptr) CloseHandle(token);
        RevertToSelf();
        return known ? static_cast<int>(level) : -1;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Wine's ntdll exports this function; the one of Windows does not.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// An operation under way. The result is shared with the coroutine, so the Slot can be moved or
// dropped while the coroutine still writes to it. It stays empty if the operation ends by an
// exception.
struct Slot {
    Task<void> task;
    std::shared_ptr<std::optional<std::string>> result = std::make_shared<std::optional<std::string>>();
};

awaitable<void> keep(awaitable<std::string> op, std::shared_ptr<std::optional<std::string>> out) {
    *out = co_await std::move(op);
}

// Drives the client's coroutines on the calling thread. They advance only while one of these
// methods is running the loop, so a test decides when completions are seen.
class Loop {
public:
    Slot start(awaitable<std::string> op) {
        Slot s;
        s.task = spawn(io.get_executor(), keep(std::move(op), s.result));
        return s;
    }
    // Runs the loop until pred() holds or the limit passes.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        // An io_context that ran out of work is stopped and would run nothing more without this.
        io.restart();
        // Turns of at most 5 ms let the loop notice conditions that no handler announces, such as
        // a probe's counters or a future settled by another thread.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
        return pred();
    }
    // Gives an operation that should stay pending the time to complete wrongly. The extra second
    // keeps until()'s own limit from ending the pause first.
    void settle(std::chrono::milliseconds d = 100ms) {
        const auto end = std::chrono::steady_clock::now() + d;
        until([&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
    }
    // A stored result comes before the cancellation: a cancelled read that returned normally gives
    // its own text, and "(task cancelled)" appears only when nothing was stored.
    std::string finish(Slot& s) {
        if (!until([&] { return s.task.done(); })) return "(still pending)";
        return s.result->value_or(s.task.cancelled() ? "(task cancelled)" : "(no result)");
    }
    std::string run(awaitable<std::string> op) {
        Slot s = start(std::move(op));
        return finish(s);
    }
    // Waits for a blocking server call made on a thread of its own, running the loop meanwhile.
    template <class T>
    T wait(std::future<T>& f) {
        // Blocking in get() straight away would stop the loop, and with it the client on whose
        // progress the server call may depend.
        until([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s);
        return f.get();
    }

    asio::io_context io;
};

// Hands over the raw bytes through `out`, which must outlive the coroutine, as must the client.
// When the read throws, `out` is left as it was.
awaitable<std::string> read_piece(Client* c, Bytes* out) {
    *out = co_await c->read(1 << 20);
    co_return "ok";
}

// The system's kernel32, counting the reads and writes that went pending, so that a test acts on
// an operation only once it is really in the kernel's hands.
class Probe final : public ns::win::Kernel32 {
public:
    using HANDLE = ns::win::HANDLE;
    using DWORD = ns::win::DWORD;
    using BOOL = ns::win::BOOL;

    HANDLE CreateFileW(const char16_t* n, DWORD a, DWORD s, void* sa, DWORD c, DWORD f, HANDLE t) override {
        // Kept so that a test can see how the pipe was opened.
        flags = f;
        return k.CreateFileW(n, a, s, sa, c, f, t);
    }
    HANDLE CreateEventW(void* sa, BOOL m, BOOL i, const char16_t* n) override {
        return k.CreateEventW(sa, m, i, n);
    }
    BOOL ReadFile(HANDLE f, void* b, DWORD n, DWORD* r, ns::win::OVERLAPPED* ov) override {
        const BOOL ok = k.ReadFile(f, b, n, r, ov);
        // Operations that complete at once are not counted, so the counters tell only of those
        // left pending.
        if (!ok && k.GetLastError() == ERROR_IO_PENDING) ++reads;
        return ok;
    }
    BOOL WriteFile(HANDLE f, const void* b, DWORD n, DWORD* w, ns::win::OVERLAPPED* ov) override {
        const BOOL ok = k.WriteFile(f, b, n, w, ov);
        if (!ok && k.GetLastError() == ERROR_IO_PENDING) ++writes;
        return ok;
    }
    BOOL GetOverlappedResult(HANDLE f, ns::win::OVERLAPPED* ov, DWORD* n, BOOL w) override {
        return k.GetOverlappedResult(f, ov, n, w);
    }
    DWORD GetLastError() override { return k.GetLastError(); }
    BOOL CancelIoEx(HANDLE f, ns::win::OVERLAPPED* ov) override { return k.CancelIoEx(f, ov); }
    BOOL CloseHandle(HANDLE h) override { return k.CloseHandle(h); }
    BOOL GetNamedPipeServerProcessId(HANDLE p, DWORD* id) override {
        const BOOL ok = k.GetNamedPipeServerProcessId(p, id);
        // Zero after a failed query, so a test cannot mistake an older ID for the answer.
        server = ok ? *id : 0;
        return ok;
    }
    ns::win::ProcessUser UserOfProcess(DWORD id) override { return server_user = k.UserOfProcess(id); }
    ns::win::ProcessUser UserOfCurrentProcess() override { return k.UserOfCurrentProcess(); }

    ns::win::Kernel32& k = ns::win::system_kernel32();
    // Running totals that are not reset: a test that waits for a count must include the operations
    // that went pending earlier on the same probe.
    std::atomic<int> reads{0}, writes{0};
    DWORD flags = 0;
    DWORD server = 0;
    ns::win::ProcessUser server_user;
};

// The member order matters: the server needs the name, and the client needs the name and the
// probe. Destruction runs the other way, so the client goes while its probe still exists.
struct Link {
    explicit Link(const char* what) : name(unique_name(what)), server(name), client(name, probe) {}
    // Waits until the client has `n` pending reads and `m` pending writes behind it.
    bool issued(Loop& loop, int n, int m) {
        // A test that starts one read and one write asks for (1, 1). Without this wait, a close or
        // cancel could come before the operation was issued and test another path.
        return loop.until([&] { return probe.reads >= n && probe.writes >= m; });
    }
    bool open(Loop& loop) {
        // The pipe exists once the constructor has run, so the client can connect before accept()
        // is called. The order also keeps accept() from blocking: it is reached only after a
        // successful connect.
        return server.ok() && loop.run(do_connect(&client)) == "true" && server.accept();
    }

    std::string name;
    Server server;
    Probe probe;
    Client client;
};

// This program again, as the host in a process of its own: it serves `name` once, says "from the
// child" and waits for the client to hang up.
int serve_once(const std::string& name) {
    Server s(name);
    if (!s.ok() || !s.accept() || !s.write(to_bytes("from the child"))) return 1;
    // Blocks until the client closes its end, which keeps this process and its pipe alive while
    // the client reads the message and looks up who serves it.
    s.read(1);
    return 0;
}

// Owns the serving process. The destructor gives it 10 s to end by itself and terminates it after
// that, so a failed test leaves no process behind.
struct Child {
    explicit Child(const std::string& name) {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        const std::u16string arg = ns::win::utf16(name);
        // The name goes unquoted, as unique_name() puts no spaces in it when `what` has none.
        std::wstring cmd = L"\"" + std::wstring(exe) + L"\" serve " + std::wstring(arg.begin(), arg.end());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started =
            CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
    }
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    bool started = false;
    PROCESS_INFORMATION pi{};
};

}  // namespace

int main(int argc, char** argv) {
    // Comes before any check: the child runs this same program and must only serve.
    if (argc == 3 && std::string(argv[1]) == "serve") return serve_once(argv[2]);
    Checks t("pipe_test");
    Loop loop;
    using ns::win::system_kernel32;

    t.group("connect");
    {
        const std::string name = unique_name("missing");
        Client c(name, system_kernel32());
        t.equal(loop.run(do_connect(&c)), "error: Unable to open named pipe: " + name, "no such pipe");
        // A failed connect must leave the client unconnected, with no handle that a read could
        // use.
        t.equal(loop.run(do_read(&c, 10)), "error: Not connected.", "read after a failed connect");

        Link busy("busy");
        t.check(busy.open(loop), "first client connects");
        Client second(busy.name, system_kernel32());
        t.equal(loop.run(do_connect(&second)), "error: Unable to open named pipe: " + busy.name, "busy pipe");
        // The pipe's one instance is taken, so opening it again would fail as it did for `second`.
        // The answer "true" thus shows that the link in place was kept.
        t.equal(loop.run(do_connect(&busy.client)), "true", "second connect of a connected client");
    }

    t.group("who serves the pipe");
    {
        // The SID, or else the step that failed with its error code, so that a failed comparison
        // explains itself.
        auto said = [](const ns::win::ProcessUser& u) {
            return u.sid.empty() ? "(" + u.failed + ": " + std::to_string(u.code) + ")" : u.sid;
        };
        const ns::win::ProcessUser ours = system_kernel32().UserOfCurrentProcess();
        t.check(ours.sid.rfind("S-1-", 0) == 0, "our own user as SID text: " + said(ours));
        std::printf("our user: %s\n", said(ours).c_str());

        // Our own process serves the pipe, so the server is our user.
        {
            Link l("served-by-us");
            t.check(l.open(loop), "a pipe of our own user opens");
            // Compared with the whole mask, as a test for nonzero would pass with just one of the
            // two bits set.
            t.check((l.probe.flags & 0x00110000u) == 0x00110000u, "opened for identification only");
            t.check(l.probe.server == GetCurrentProcessId(), "the pipe names our process as its server");
            t.equal(said(l.probe.server_user), said(ours), "the server's user is ours");
            t.check(l.server.write(to_bytes("hi")), "host writes");
            t.equal(loop.run(do_read(&l.client, 10)), "hi", "the link carries data");
            // This write and the host's read of it also prepare the impersonation query below.
            t.equal(loop.run(do_write(&l.client, to_bytes("!"))), "wrote 1", "the client writes");
            t.equal(show(l.server.read(1)), "!", "host reads");
            const int level = l.server.client_impersonation_level();
            if (under_wine())  // Wine grants SecurityImpersonation whatever the client asked for
                std::printf("the server may act as the client at level %d (Wine)\n", level);
            else
                t.check(level == SecurityIdentification, "the server may identify us, not act as us");
        }
        // Another process of our user serves it, as the host does.
        const std::string name = unique_name("served-by-child");
        Child child(name);
        t.check(child.started, "the serving process starts");
        Probe probe;
        Client c(name, probe);
        std::string opened;
        // The child needs time to create its pipe, and until then connecting fails. Up to 200
        // tries with 50 ms between them allow it about 10 s, and the last error is kept for the
        // check's message.
        for (int i = 0; i < 200 && child.started; ++i) {
            if ((opened = loop.run(do_connect(&c))) == "true") break;
            Sleep(50);
        }
        t.equal(opened, "true", "a pipe another process of our user serves opens");
        t.check(probe.server == child.pi.dwProcessId, "the pipe names that process as its server");
        t.equal(said(probe.server_user), said(ours), "its user is ours");
        t.equal(loop.run(do_read(&c, 100)), "from the child", "the link carries data");
        // Hanging up ends the child's read(1), so it exits by itself before the Child is
        // destroyed.
        t.equal(loop.run(do_close(&c)), "ok", "close");
    }

    t.group("small and multi-megabyte units");
    {
        Link l("units");
        t.check(l.open(loop), "open");
        t.check(l.server.write(to_bytes("hello")), "host writes");
        t.equal(loop.run(do_read(&l.client, 4096)), "hello", "small read");
        t.equal(loop.run(do_write(&l.client, to_bytes("world"))), "wrote 5", "small write");
        t.equal(show(l.server.read(5)), "world", "host reads the write");

        // 8 MiB out: the write stays pending until the host has drained it.
        auto drained = std::async(std::launch::async, [&] { return l.server.read(8 << 20); });
        t.equal(loop.run(do_write(&l.client, payload("@8388608"))), "wrote 8388608", "8 MiB write");
        // The large unit is compared through its short form, which keeps 8 MiB out of a failure
        // message.
        t.equal(show(loop.wait(drained)), "@8388608", "host got the 8 MiB unit intact");

        // 8 MiB in, read in pieces of at most 1 MiB as the frame stream does.
        auto sent = std::async(std::launch::async, [&] { return l.server.write(payload("@8388608")); });
        Bytes all;
        while (all.size() < (8u << 20)) {
            Bytes piece;
            Slot s = loop.start(read_piece(&l.client, &piece));
            loop.finish(s);
            // An empty piece means that the read failed or the link ended; going on would loop
            // forever. The size comparison below then reports it.
            if (piece.empty()) break;
            all.insert(all.end(), piece.begin(), piece.end());
        }
        t.check(loop.wait(sent), "host wrote 8 MiB");
        t.equal(show(all), "@8388608", "8 MiB read in pieces");
    }

    t.group("the host closing");
    {
        Link l("close-read");
        t.check(l.open(loop), "open");
        Slot r = loop.start(do_read(&l.client, 100));
        // The read has to be pending before the host closes. The failure then comes from
        // GetOverlappedResult, while a read begun after the close fails in ReadFile itself, as the
        // next check shows.
        t.check(l.issued(loop, 1, 0) && !r.task.done(), "read pending");
        l.server.close();
        t.equal(loop.finish(r), "error: GetOverlappedResult Error: 109", "host closes mid-read");
        t.equal(loop.run(do_read(&l.client, 100)), "error: ReadFile Error: 109",
                "read after the host closed");
    }
    {
        Link l("close-write");
        t.check(l.open(loop), "open");
        // 1048576 bytes against a buffer of 65536: the write cannot finish while nobody reads.
        Slot w = loop.start(do_write(&l.client, payload("@1048576")));
        t.check(l.issued(loop, 0, 1) && !w.task.done(), "1 MiB write pending while the host does not read");
        l.server.close();
        t.equal(loop.finish(w), "error: GetOverlappedResult Error: 109", "host closes mid-write");
        // A unit cut short leaves the link out of step: every later write fails the same.
        t.equal(loop.run(do_write(&l.client, to_bytes("x"))), "error: GetOverlappedResult Error: 109",
                "write after the host closed");
    }

    t.group("cancellation: the other direction goes on");
    {
        Link l("cancel-read");
        t.check(l.open(loop), "open");
        Slot w = loop.start(do_write(&l.client, payload("@1048576")));
        Slot r = loop.start(do_read(&l.client, 100));
        t.check(l.issued(loop, 1, 1) && !r.task.done() && !w.task.done(), "read and write pending");
        r.task.cancel();
        // The text is that of a read that returned normally without data, not "(task cancelled)":
        // the client's read absorbs the cancellation.
        t.equal(loop.finish(r), "empty", "cancelled read returns empty");
        // Leaves time for the cancellation to hit the write as well, if it were to reach beyond
        // the read.
        loop.settle();
        t.check(!w.task.done(), "write still pending");
        auto drained = std::async(std::launch::async, [&] { return l.server.read(1 << 20); });
        t.equal(loop.finish(w), "wrote 1048576", "write completes");
        t.equal(show(loop.wait(drained)), "@1048576", "host got the whole unit");
        t.check(l.server.write(to_bytes("next")), "host writes");
        // Shows that the cancelled read took none of the bytes that came later.
        t.equal(loop.run(do_read(&l.client, 100)), "next", "reading goes on after a cancelled read");
    }
    {
        Link l("cancel-write");
        t.check(l.open(loop), "open");
        Slot r = loop.start(do_read(&l.client, 100));
        Slot w = loop.start(do_write(&l.client, payload("@1048576")));
        t.check(l.issued(loop, 1, 1) && !r.task.done() && !w.task.done(), "read and write pending");
        w.task.cancel();
        // Unlike a read, a cancelled write does not return as if it had succeeded, so its caller
        // learns that the unit may be incomplete.
        t.equal(loop.finish(w), "cancelled", "cancelled write passes the cancellation on");
        loop.settle();
        t.check(!r.task.done(), "read still pending");
        t.check(l.server.write(to_bytes("still here")), "host writes");
        t.equal(loop.finish(r), "still here", "read completes");
        // The lock was released: the next write goes through (after whatever part of the
        // cancelled unit had reached the pipe).
        auto drained = std::async(std::launch::async, [&] {
            Bytes got;
            // Nobody knows how much of the cancelled unit reached the pipe, so the host reads byte
            // by byte until the last four spell "tail". The size test comes first because end() -
            // 4 needs four bytes.
            while (got.size() < 4 || std::string(got.end() - 4, got.end()) != "tail") {
                const Bytes b = l.server.read(1);
                if (b.empty()) break;
                got.insert(got.end(), b.begin(), b.end());
            }
            return got;
        });
        t.equal(loop.run(do_write(&l.client, to_bytes("tail"))), "wrote 4", "write after a cancelled write");
        const Bytes got = loop.wait(drained);
        // At least the 4 bytes of "tail", and fewer than 1048576 + 4, which would mean that the
        // cancelled unit had arrived whole.
        t.check(got.size() >= 4 && got.size() < (1u << 20) + 4,
                "host got part of the cancelled unit, then the next");
    }

    t.group("close during pending I/O");
    {
        Link l("close-pending");
        t.check(l.open(loop), "open");
        Slot r = loop.start(do_read(&l.client, 100));
        Slot w = loop.start(do_write(&l.client, payload("@1048576")));
        t.check(l.issued(loop, 1, 1), "read and write pending");
        // Started as a task beside the two pending ones, since all three have to make progress on
        // the same loop.
        Slot c = loop.start(do_close(&l.client));
        t.equal(loop.finish(c), "ok", "close returns");
        // The two directions end differently: the write reports an error because its unit was not
        // delivered, while the read ends empty as it does when cancelled.
        t.equal(loop.finish(w), "error: Not connected.", "pending write ends with the link");
        t.equal(loop.finish(r), "empty", "pending read ends empty");
        t.check(!l.client.connected && l.client.handle == nullptr, "client closed");
        t.equal(loop.run(do_write(&l.client, to_bytes("x"))), "error: Not connected.", "write after close");
        // Closing a closed client succeeds, so callers need not keep track of whether it was done.
        t.equal(loop.run(do_close(&l.client)), "ok", "second close");
    }
    return t.finish();
}
