/*
 * Drives the named-pipe client over a fake kernel32, so that pending, failing and cancelled calls
 * come about on demand and kernel calls can be counted. The longer tests are lists of text steps:
 * a scenario owns one event loop, one fake and one client, turns a step into a call on the fake or
 * a task on the loop, and compares the resulting text with the text after the arrow. Operations
 * that may overlap are kept by slot name, started by one step and collected by a later one. The
 * loop runs only inside steps that wait, so that is where tasks resumed by it make progress.
 * Standalone tests cover what steps cannot express, such as the arguments of the open call and a
 * constructor that throws.
 */
#include "link/name_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "core/errors.hpp"
#include "core/task.hpp"
#include "fake_kernel32.hpp"
#include "pipe_ops.hpp"

namespace ns::win {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string kName = R"(\\.\pipe\t)";

// Plays one sequence of steps against a client over the fake. Steps (words split on spaces, the
// rest of the line after "->" is the expected result):
//   serve | busy | served-by SID | capacity N | host-write DATA | host-read N -> DATA | host-close | fail CALL CODE
//   connect -> R | read SLOT N | read-into SLOT N | write SLOT DATA | close SLOT | cancel SLOT
//   write-some-now DATA [FROM] -> N|error: ... (on the loop's thread, at once; the unit is kept as
//   the last one) | write-some SLOT [FROM] (the last unit from FROM, 0 unless given)
//   pending SLOT | done SLOT -> R | calls KEY=V ...
// calls keys: NAME[:TARGET][@worker|@loop] counts kernel32 calls; closes=T,T,.. is the order of
// CloseHandle targets. After the last step the client is destroyed and every handle must be
// closed, with no misuse seen by the fake.
class Scenario {
public:
    explicit Scenario(std::string name) : name_(std::move(name)) { client_.emplace(kName, k_); }

    // A case should collect each slot with "done" before its last step: the tasks hold a plain
    // pointer to the client, which is destroyed here while slots_ still exists.
    void run(const std::vector<std::string>& steps) {
        for (const auto& step : steps) {
            SCOPED_TRACE(name_ + ": " + step);
            apply(step);
        }
        settle();
        // Destroyed by hand, not with the scenario, so that the fake can be asked afterwards what
        // was left open. units_ is still alive at this point, which matters when the client goes
        // away with a write pending on one of them.
        client_.reset();
        EXPECT_EQ(k_.open_handles(), 0u) << name_;
        EXPECT_EQ(k_.faults(), 0u) << name_;
    }

private:
    void apply(const std::string& step) {
        std::string expected;
        std::string words = step;
        // Split at the first arrow only. "connect -> true" gives the words "connect" and the
        // expected text "true"; a step without an arrow leaves the expected text empty.
        if (auto arrow = step.find(" -> "); arrow != std::string::npos) {
            expected = step.substr(arrow + 4);
            words = step.substr(0, arrow);
        }
        std::istringstream in(words);
        std::string op, a, b;
        in >> op >> a;
        // The third part is the rest of the line, so data for "write" may contain spaces, while
        // "host-write" and "write-some-now" take theirs from the single word in a. With fewer
        // words the extraction fails and leaves b empty, which later lines read as "not given".
        std::getline(in >> std::ws, b);
        auto* c = &*client_;
        auto ex = io_.get_executor();
        if (op == "serve") {
            k_.serve(utf16(kName));
        } else if (op == "busy") {
            k_.set_busy();
        } else if (op == "served-by") {
            k_.serve_as(a);
        } else if (op == "capacity") {
            k_.set_capacity(std::stoul(a));
        } else if (op == "host-write") {
            k_.server_write(payload(a));
        } else if (op == "host-read") {
            // Gives writes started by earlier steps their turns on the loop first; otherwise the
            // host could look before the bytes were written.
            settle();
            const Bytes got = k_.server_read(std::stoul(a));
            EXPECT_EQ(show(got), expected);
        } else if (op == "host-close") {
            k_.server_close();
        } else if (op == "fail") {
            // The call name goes to the fake whole, with any suffix such as "@loop" or "@self"
            // still on it.
            k_.fail_next(a, static_cast<DWORD>(std::stoul(b)));
        } else if (op == "connect") {
            // Connecting is waited for within the step and has no slot, so no other step can run
            // while a connect is under way.
            auto t = spawn(ex, do_connect(c));
            EXPECT_EQ(finish(t), expected);
        } else if (op == "read" || op == "read-into") {
            // Only started here; the outcome waits in the slot for "done". Both spellings of the
            // step share this branch, and the last argument picks read_into() over read().
            slots_[a] = spawn(ex, do_read(c, std::stoul(b), op == "read-into"));
            kinds_[a] = "read";
        } else if (op == "write") {
            slots_[a] = spawn(ex, do_write(c, payload(b)));
            kinds_[a] = "write";
        } else if (op == "write-some-now") {
            std::string got;
            try {
                // The unit is stored before the call because a write left pending goes on using it
                // after the step ends. It stays stored even if the call throws, so units_.back()
                // is the unit of the latest attempt, successful or not.
                units_.push_back(WriteUnit{payload(a), {}, nullptr, {}});
                // Called directly, without running the loop. "hello 2" offers the bytes from
                // offset 2, "llo", and so expects 3; a result of 0 means that nothing was taken
                // and write_some() has to finish the unit.
                got = std::to_string(c->write_some_now(units_.back(), b.empty() ? 0 : std::stoul(b)));
            } catch (const Error& e) {
                got = std::string("error: ") + e.what();
            }
            EXPECT_EQ(got, expected);
        } else if (op == "write-some") {
            // Uses the same stored unit as the preceding "write-some-now", so at least one such
            // step must come first.
            slots_[a] = spawn(ex, do_write_some(c, &units_.back(), b.empty() ? 0 : std::stoul(b)));
            kinds_[a] = "write";
        } else if (op == "close") {
            // No kind is recorded for a close, so "pending" is meant for read and write slots
            // only.
            slots_[a] = spawn(ex, do_close(c));
        } else if (op == "cancel") {
            // at() throws for a slot that was never started, where operator[] would quietly make
            // an empty one.
            slots_.at(a).cancel();
        } else if (op == "pending") {
            // The operation has reached the kernel and stays there.
            const bool write = kinds_[a] == "write";
            // The fake is asked by direction, not by slot, hence the recorded kind. The settling
            // afterwards leaves time for an operation that ends too early to show itself before
            // done() is checked.
            until([&] { return write ? k_.write_pending() : k_.read_pending(); });
            settle();
            EXPECT_FALSE(slots_.at(a).done());
        } else if (op == "done") {
            EXPECT_EQ(finish(slots_.at(a)), expected);
        } else if (op == "settle") {
            settle();
        } else if (op == "calls") {
            // Calls made by a worker or by a resumed task may still be on their way, so they get
            // time to arrive before being counted. Counts run from the start of the scenario: one
            // case expects WriteFile=1 and, after a further write, WriteFile=2.
            settle();
            check_calls(words.substr(6));
        } else {
            // FAIL() returns from apply() alone, which has to return void for that; run() carries
            // on with the next step.
            FAIL() << "unknown step " << op;
        }
    }

    // Runs the loop for a while, so that whatever can happen does.
    void settle() {
        // An io_context that has run out of work stays stopped, and its run functions return at
        // once until restart() is called. The other helpers that run the loop restart it for the
        // same reason.
        io_.restart();
        const auto until = std::chrono::steady_clock::now() + 30ms;
        while (std::chrono::steady_clock::now() < until) io_.run_one_for(2ms);
    }

    // Runs the loop until the predicate holds or five seconds pass. A timeout is not reported
    // here, so callers check the state they need themselves.
    void until(const std::function<bool()>& pred) {
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!pred() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(2ms);
    }

    // Runs the loop until the task ends and returns its text. The results in parentheses belong to
    // the harness: the tasks in pipe_ops.hpp catch exceptions and return "cancelled" or "error:
    // ..." as ordinary text, so a task that itself ends cancelled or failed stays distinguishable
    // from those. The deadline turns a hang into a mismatch instead of a stuck test run.
    std::string finish(Task<std::string>& t) {
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!t.done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(2ms);
        if (!t.done()) return "(still pending)";
        if (t.cancelled()) return "(task cancelled)";
        return t.exception() ? "(task failed)" : value(t);
    }

    // The result can only be had by awaiting join(), so a small second task fetches it. There is
    // no deadline here, and the task writes to a local through a pointer: call this only for a
    // task that is done, and do not return before the getter is.
    std::string value(Task<std::string>& t) {
        std::string v;
        auto get = [](Task<std::string> t, std::string* out) -> awaitable<void> { *out = co_await t.join(); };
        auto getter = spawn(io_.get_executor(), get(t, &v));
        io_.restart();
        while (!getter.done()) io_.run_one();
        return v;
    }

    void check_calls(const std::string& expected) {
        std::istringstream in(expected);
        std::string item;
        while (in >> item) {
            const auto eq = item.find('=');
            const std::string key = item.substr(0, eq), want = item.substr(eq + 1);
            if (key == "closes") {
                std::string order;
                // Joins the targets of the CloseHandle calls in the order they were made, for
                // example "read,write,pipe". This is an order and not a count, hence the continue
                // below.
                for (const auto& call : k_.calls())
                    if (call.name == "CloseHandle") order += (order.empty() ? "" : ",") + call.target;
                EXPECT_EQ(order, want) << key;
                continue;
            }
            std::string name = key, target;
            std::optional<bool> worker;
            // The thread suffix is cut off before the target is looked for, so it cannot end up in
            // the target. "GetOverlappedResult:read@worker=1" becomes the name
            // "GetOverlappedResult", the target "read" and worker = true, compared with "1".
            // Without a suffix worker stays unset and both threads count.
            if (auto at = name.find('@'); at != std::string::npos) {
                worker = name.substr(at + 1) == "worker";
                name.resize(at);
            }
            if (auto colon = name.find(':'); colon != std::string::npos) {
                target = name.substr(colon + 1);
                name.resize(colon);
            }
            EXPECT_EQ(std::to_string(k_.count(name, target, worker)), want) << key;
        }
    }

    std::string name_;
    // The loop and the fake are declared before the client and the tasks, so they are destroyed
    // after them.
    asio::io_context io_;
    FakeKernel32 k_;
    std::optional<NamedPipeClient> client_;
    std::map<std::string, Task<std::string>> slots_;
    // Slot name to "read" or "write"; a write-some slot counts as a write.
    std::map<std::string, std::string> kinds_;
    std::deque<WriteUnit> units_;  // a deque keeps each in place while its writes go on
};

struct Case {
    const char* name;
    std::vector<std::string> steps;
};

// This must stay above kCases: globals of one source file are initialized in order of definition,
// and the table builds its strings from this one.
const std::string kUnable = "error: Unable to open named pipe: " + kName;
// Has to differ from FakeKernel32::kOwnSid, or the pipe would count as our own and be accepted.
const std::string kOtherSid = "S-1-5-21-3623811015-3361044348-30300820-1014";

// Each row runs on a fresh scenario, so rows do not affect one another. In the large write, 10000
// bytes go out and the host reads 4096 twice: after the first read 5904 are left and the write
// still waits, after the second 1808 are left and it is done, before the host has fetched them.
// The second piece starts inside the letter pattern (4096 % 26 = 14, the letter "o"), which show()
// accepts.
const std::vector<Case> kCases = {
    // Opening.
    {"connect opens once", {"serve", "connect -> true", "connect -> true", "calls CreateFileW=1"}},
    {"no such pipe", {"connect -> " + kUnable, "read r 10", "done r -> error: Not connected."}},
    {"busy pipe", {"serve", "busy", "connect -> " + kUnable, "write w x", "done w -> error: Not connected."}},
    {"nothing before connect",
     {"serve", "read r 10", "done r -> error: Not connected.", "write w hi",
      "done w -> error: Not connected.", "calls ReadFile=0 WriteFile=0"}},

    // Who serves the pipe: our own user, told by the serving process's token; anyone else's pipe
    // is closed again unused.
    {"served by our own user",
     {"serve", "connect -> true",
      "calls GetNamedPipeServerProcessId=1 UserOfProcess=1 UserOfCurrentProcess=1 CloseHandle=0"}},
    {"served by another user",
     {"serve", "served-by " + kOtherSid,
      "connect -> " + kUnable + ": the pipe is served by another user (" + kOtherSid + ")", "write w x",
      "done w -> error: Not connected.", "write-some-now x -> error: Not connected.", "read r 10",
      "done r -> error: Not connected.", "host-read 100 -> empty",
      "calls ReadFile=0 WriteFile=0 closes=pipe"}},
    {"a SID that only starts like ours is another user's",
     {"serve", std::string("served-by ") + FakeKernel32::kOwnSid + "0",
      std::string("connect -> ") + kUnable + ": the pipe is served by another user (" +
          FakeKernel32::kOwnSid + "0)"}},

    // Reading.
    {"read completes at once, no worker",
     {"serve", "connect -> true", "host-write hello", "read r 4096", "done r -> hello",
      "calls ReadFile=1 GetOverlappedResult=0"}},
    {"partial reads",
     {"serve", "connect -> true", "host-write hello-world", "read r 5", "done r -> hello", "read-into s 100",
      "done s -> -world"}},
    {"pending read ends when the host writes",
     {"serve", "connect -> true", "read r 10", "pending r", "host-write abc", "done r -> abc",
      "calls GetOverlappedResult:read@worker=1 GetOverlappedResult:read@loop=1"}},
    {"pending read in place",
     {"serve", "connect -> true", "read-into r 64", "host-write @40", "done r -> @40"}},

    // Writing.
    {"write completes at once, no worker",
     {"serve", "connect -> true", "write w hello", "done w -> wrote 5", "host-read 100 -> hello",
      "calls WriteFile=1 GetOverlappedResult=0"}},
    {"large write waits for the host to drain",
     {"serve", "connect -> true", "write w @10000", "pending w", "host-read 4096 -> @4096", "pending w",
      "host-read 4096 -> @4096", "done w -> wrote 10000", "host-read 4096 -> @1808",
      "calls GetOverlappedResult:write@worker=1 GetOverlappedResult:write@loop=1"}},

    // The writing half: write_some_now() is one WriteFile from the caller's turn, all of the rest
    // or nothing (pending, or while a write is pending); write_some() of the same rest waits for
    // that write and answers the whole rest, or starts its own.
    {"write_some_now takes all at once",
     {"serve", "connect -> true", "write-some-now hello -> 5", "host-read 100 -> hello",
      "calls WriteFile=1 GetOverlappedResult=0"}},
    {"write_some_now takes the rest of a unit from its offset",
     {"serve", "connect -> true", "write-some-now hello 2 -> 3", "host-read 100 -> llo"}},
    {"write_some_now pending takes nothing, write_some finishes it whole",
     {"serve", "connect -> true", "capacity 4", "write-some-now @8 -> 0", "write-some f", "pending f",
      "host-read 4 -> abcd", "host-read 4 -> efgh", "done f -> took 8", "calls WriteFile=1",
      "calls GetOverlappedResult:write@worker=1 GetOverlappedResult:write@loop=1"}},
    {"while a write is pending write_some_now takes nothing and starts nothing",
     {"serve", "connect -> true", "capacity 4", "write-some-now @8 -> 0", "write-some-now @8 -> 0",
      "calls WriteFile=1", "host-read 4 -> abcd", "host-read 4 -> efgh", "write-some f", "done f -> took 8",
      "write-some-now xy -> 2", "host-read 10 -> xy", "calls WriteFile=2"}},
    {"a pending write that fails fails the later writes",
     {"serve", "connect -> true", "capacity 2", "write-some-now @8 -> 0", "host-close", "write-some f",
      "done f -> error: GetOverlappedResult Error: 109", "write w x",
      "done w -> error: GetOverlappedResult Error: 109",
      "write-some-now x -> error: GetOverlappedResult Error: 109", "calls WriteFile=1"}},
    {"write_some_now failing at once owes nothing",
     {"serve", "connect -> true", "fail WriteFile 232", "write-some-now x -> error: WriteFile Error: 232",
      "calls WriteFile=1"}},
    {"close cancels a pending write nobody waits for",
     {"serve", "connect -> true", "capacity 2", "write-some-now @8 -> 0", "close c", "done c -> ok",
      "calls CancelIoEx:write=1 closes=read,write,pipe"}},
    {"destroyed with a pending write", {"serve", "connect -> true", "capacity 2", "write-some-now @8 -> 0"}},

    // Cancellation: each names its own record; the other direction carries on.
    {"cancelled read returns empty, the write goes on",
     {"serve", "connect -> true", "capacity 4", "write w @8", "read r 10", "pending r", "cancel r",
      "done r -> empty", "pending w", "host-read 4 -> abcd", "host-read 4 -> efgh", "done w -> wrote 8",
      "calls CancelIoEx:read=1 CancelIoEx:write=0"}},
    {"cancelled write passes the cancellation on, the read goes on",
     {"serve", "connect -> true", "capacity 4", "read r 10", "write w @8", "pending w", "cancel w",
      "done w -> cancelled", "pending r", "host-write hi", "done r -> hi", "write w2 xy",
      "host-read 4 -> abcd", "done w2 -> wrote 2", "calls CancelIoEx:write=1 CancelIoEx:read=0"}},

    // The host going away.
    {"host closes during a pending read",
     {"serve", "connect -> true", "read r 10", "pending r", "host-close",
      "done r -> error: GetOverlappedResult Error: 109"}},
    {"host closed before the read",
     {"serve", "connect -> true", "host-close", "read r 10", "done r -> error: ReadFile Error: 109"}},
    {"host closes during a pending write",
     {"serve", "connect -> true", "capacity 2", "write w @8", "pending w", "host-close",
      "done w -> error: GetOverlappedResult Error: 109"}},
    {"write after the host closed",
     {"serve", "connect -> true", "host-close", "write w x", "done w -> error: WriteFile Error: 232"}},
    {"fetching a read's result fails",
     {"serve", "connect -> true", "fail GetOverlappedResult@loop 38", "read r 10", "pending r",
      "host-write x", "done r -> error: GetOverlappedResult Error: 38"}},
    {"fetching a write's result fails",
     {"serve", "connect -> true", "fail GetOverlappedResult@loop 38", "capacity 2", "write w @4", "pending w",
      "host-read 4 -> ab", "done w -> error: WriteFile Error: 38"}},
    {"ReadFile and WriteFile failing at once",
     {"serve", "connect -> true", "fail ReadFile 6", "read r 10", "done r -> error: ReadFile Error: 6",
      "fail WriteFile 1450", "write w x", "done w -> error: WriteFile Error: 1450"}},

    // Closing.
    {"close during a pending read",
     {"serve", "connect -> true", "read r 10", "pending r", "close c", "done c -> ok", "done r -> empty",
      "calls closes=read,write,pipe"}},
    {"close during a pending write",
     {"serve", "connect -> true", "capacity 2", "write w @8", "pending w", "close c",
      "done w -> error: Not connected.", "done c -> ok", "calls CancelIoEx:write=1 closes=read,write,pipe"}},
    {"nothing after close",
     {"serve", "connect -> true", "close c", "done c -> ok", "read r 10", "done r -> error: Not connected.",
      "write w x", "done w -> error: Not connected.", "connect -> " + kUnable, "calls CreateFileW=1"}},
    {"close before connect and twice",
     {"close c1", "done c1 -> ok", "calls CloseHandle=0", "serve", "connect -> true", "close c2",
      "done c2 -> ok", "close c3", "done c3 -> ok", "calls CloseHandle=3"}},
};

// A failing row does not stop the ones after it; the scenario name in the trace tells which row it
// was.
TEST(NamedPipeClientFake, OperationSequences) {
    for (const auto& c : kCases) Scenario(c.name).run(c.steps);
}

// Every step of telling who serves the pipe can fail: the pipe is then refused as one of another
// user is, and the next attempt opens it afresh.
TEST(NamedPipeClientFake, ServerThatCannotBeToldIsRefused) {
    // The call and code feed the "fail" step; the last column is the reason expected inside the
    // parentheses of the connect error.
    const struct {
        const char* call;
        const char* code;
        const char* why;
    } kFailures[] = {
        {"GetNamedPipeServerProcessId", "1", "GetNamedPipeServerProcessId: 1"},
        {"OpenProcess", "5", "OpenProcess: 5"},
        {"OpenProcessToken", "5", "OpenProcessToken: 5"},
        {"GetTokenInformation", "122", "GetTokenInformation: 122"},
        {"OpenProcessToken@self", "1312", "OpenProcessToken: 1312"},
    };
    for (const auto& f : kFailures) {
        // The injected failure is used up by the first connect, so the second one succeeds on the
        // same client. The closes check has to come between the two: it shows that the refused
        // pipe was closed while the client's two events stayed open for the next attempt.
        Scenario(f.call).run({"serve", std::string("fail ") + f.call + " " + f.code,
                              "connect -> " + kUnable + ": cannot tell who serves the pipe (" + f.why + ")",
                              "calls WriteFile=0 closes=pipe", "connect -> true", "calls CreateFileW=2",
                              "write w x", "done w -> wrote 1", "host-read 10 -> x"});
    }
}

TEST(NamedPipeClientFake, OpensTheNameAsUtf16WithTheDescribedArguments) {
    asio::io_context io;
    FakeKernel32 k;
    // The four escaped bytes are the UTF-8 form of U+1F3B5, which lies outside the basic plane and
    // so needs two UTF-16 units (D83C DFB5). This catches a conversion that handles only single
    // units.
    const std::string name = "\\\\.\\pipe\\语音-é-\xF0\x9F\x8E\xB5";
    NamedPipeClient c(name, k);
    bool done = false;
    // The coroutine uses the lambda's captures by reference, so the named lambda must outlive the
    // task; io.run() finishes it within this scope. Nothing serves the pipe here, so an Error is
    // accepted: only the arguments of the open call matter.
    auto attempt = [&]() -> awaitable<void> {
        try {
            co_await c.connect();
        } catch (const Error&) {
        }
        done = true;
    };
    auto task = spawn(io.get_executor(), attempt());
    io.run();
    // Two checks, since an exception other than Error would end the task without setting the flag.
    ASSERT_TRUE(task.done());
    ASSERT_TRUE(done);
    EXPECT_EQ(k.last_name(), u"\\\\.\\pipe\\语音-é-\U0001F3B5");
    // Overlapped, and identification only: SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION.
    EXPECT_EQ(k.last_create_args(),
              (std::vector<DWORD>{0xC0000000u, 0u, 3u, 0x40000000u | 0x00100000u | 0x00010000u}));
    // One event for each direction, made by the constructor and not by connect().
    EXPECT_EQ(k.count("CreateEventW"), 2u);
    EXPECT_EQ(k.faults(), 0u);  // unnamed, auto-reset, not signalled
    // An invalid UTF-8 byte becomes U+FFFD and the text after it survives. The literal is split
    // because "b" is a hex digit and would otherwise be read as part of the \xFF escape.
    EXPECT_EQ(utf16("a\xFF"
                    "b"),
              u"a\uFFFDb");
}

TEST(NamedPipeClientFake, FailingEventCreationLeavesNoHandle) {
    // With 0 the first event fails; with 1 the first is created and the second fails. In the
    // second case the constructor throws with a handle already open, and since the client's
    // destructor does not run for a half-built object, the handle must be released by something
    // already constructed or by the constructor itself.
    for (int skip : {0, 1}) {
        FakeKernel32 k;
        k.fail_next("CreateEventW", 8, skip);
        try {
            NamedPipeClient c(kName, k);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "CreateEventW Error: 8");
        }
        EXPECT_EQ(k.open_handles(), 0u) << skip;
    }
}

}  // namespace
}  // namespace ns::win
