// The speech cache's folder on Windows: made for this user alone, an own folder open to others
// reset to this user, refused when it is a file, a link or another user's; held so that it cannot
// be deleted or renamed while in use; entries that are not regular files of ours are misses; our
// stale temporaries are cleared when it is opened.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/encoding.hpp"
#include "speech/cache_files.hpp"

using ns::wintest::Checks;

namespace {

// The SID of the user running the test as text, or "?" when it cannot be converted.
std::string user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // The first call has no buffer and is expected to fail; it only reports the size needed for
    // the second.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    // The system allocates this text, so it goes back through LocalFree, which accepts null.
    char* text = nullptr;
    ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::string out = text ? text : "?";
    ::LocalFree(text);
    return out;
}

// The folder's DACL and owner as SDDL ("O:...D:...").
std::string security_of(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The "?" holds none of the texts searched for below, so a failed query can never look like a
    // match.
    if (::GetNamedSecurityInfoW(ns::utf8_to_wide(path).c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "?";
    char* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorA(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
    std::string out = text ? text : "?";
    ::LocalFree(text);
    ::LocalFree(sd);
    return out;
}

// Without an SDDL text, or if it cannot be parsed, the folder gets the default security of its
// parent. False also when the folder already exists.
bool make_dir(const std::string& path, const char* sddl = nullptr) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl) ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool ok = ::CreateDirectoryW(ns::utf8_to_wide(path).c_str(), sd ? &sa : nullptr);
    if (sd) ::LocalFree(sd);
    return ok;
}

// CREATE_ALWAYS empties an existing file first. The handle is closed before returning, so it
// cannot get in the way of later opens.
void write_file(const std::string& path, const std::string& text) {
    HANDLE h = ::CreateFileW(ns::utf8_to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
}

// Gives `path` to the Users group; false where the system does not let us.
bool give_away(const std::string& path) {
    // The well-known SID of the built-in Users group, which SDDL abbreviates as BU.
    PSID users = nullptr;
    ::ConvertStringSidToSidA("S-1-5-32-545", &users);
    const DWORD rc =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(ns::utf8_to_wide(path).c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    ::LocalFree(users);
    // Success counts only when the new owner also reads back. An ordinary account usually lacks
    // the privilege to set such an owner, and the callers then skip their checks.
    return rc == ERROR_SUCCESS && security_of(path).find("O:BU") != std::string::npos;
}

// Moves only the last-write time; creation and access times stay as they are.
void set_age_minutes(const std::string& path, int minutes) {
    HANDLE h = ::CreateFileW(ns::utf8_to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // FILETIME comes in two 32-bit halves; the union joins them so that the subtraction borrows
    // correctly across them.
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    // The unit is 100 ns, so a second is 10,000,000 ticks and two minutes are 1,200,000,000.
    t.QuadPart -= std::uint64_t(minutes) * 60 * 10'000'000;
    FILETIME then{t.LowPart, t.HighPart};
    ::SetFileTime(h, nullptr, nullptr, &then);
    ::CloseHandle(h);
}

// Asks for attributes without opening the file; a failure for whatever reason counts as absent.
bool exists(const std::string& path) {
    return ::GetFileAttributesW(ns::utf8_to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A miss becomes a text that no entry here contains, so one comparison covers both hits and
// misses.
std::string read_text(const ns::CacheFolder& folder, const std::string& name) {
    const auto got = folder.read(name, 1000, ns::ReadRoom{});
    return got ? ns::to_string(*got) : "(miss)";
}

}  // namespace

// Each block works in a subfolder of one root named after the process. Its CacheFolder is closed
// at the end of the block, before the root is deleted. What a system cannot set up is noted and
// skipped rather than failed.
int main() {
    Checks t("cache_test");
    wchar_t temp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, temp);
    // One UTF-16 unit becomes at most three bytes of UTF-8, hence the factor.
    char base[MAX_PATH * 3];
    ::WideCharToMultiByte(CP_UTF8, 0, temp, -1, base, sizeof base, nullptr, nullptr);
    // The temporary path already ends in a backslash, so none is added.
    const std::string root = std::string(base) + "ns_cache_test_" + std::to_string(::GetCurrentProcessId());
    std::error_code ignored;
    // Process ids are reused, so the name may exist already; with the error code, a missing folder
    // does not throw.
    std::filesystem::remove_all(std::filesystem::path(ns::utf8_to_wide(root)), ignored);  // an earlier run's
    make_dir(root);
    const std::string us = user_sid();
    // A protected list, which takes nothing from the parent, with a single entry: full access for
    // this user, passed on to files and subfolders.
    const std::string alone = "D:P(A;OICI;FA;;;" + us + ")";
    // Wine keeps no access list on a folder (it shows one made from the Unix mode): where a list
    // set does not come back, the lists are not checked.
    const bool keeps_lists = make_dir(root + "\\probe", alone.c_str()) &&
                             security_of(root + "\\probe").find(alone) != std::string::npos;
    if (!keeps_lists) std::printf("note: this system keeps no access list on a folder: lists not checked\n");

    t.group("the folder is ours and closed, or refused");
    {
        // Starts non-empty, so the check below also proves that a successful open clears it.
        std::string why = "not set";
        const std::string made = root + "\\made";
        auto folder = ns::CacheFolder::open(made, why);
        t.check(folder && why.empty(), "a missing folder is made: " + why);
        if (keeps_lists)
            t.check(security_of(made).find(alone) != std::string::npos,
                    "made for us alone: " + security_of(made));
    }
    {
        const std::string open = root + "\\open";
        // WD is Everyone and BU the Users group, both with full access; the list is not protected
        // either.
        make_dir(open, "D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)");
        std::string why;
        auto folder = ns::CacheFolder::open(open, why);
        t.check(folder != nullptr, "an own folder open to everyone is used: " + why);
        if (keeps_lists) {
            // Both halves are needed: our own entry must be there and the one for Everyone gone.
            t.check(security_of(open).find(alone) != std::string::npos &&
                        security_of(open).find(";WD)") == std::string::npos,
                    "and reset to us alone: " + security_of(open));
        }
    }
    {
        const std::string file = root + "\\file";
        write_file(file, "x");
        std::string why;
        t.check(!ns::CacheFolder::open(file, why), "a file is refused");
        t.equal(why, "is not a directory", "a file");
    }
    {
        const std::string target = root + "\\target", link = root + "\\link";
        make_dir(target);
        // Wine makes a link to a folder that it cannot find afterwards: then there is nothing to check.
        const bool made = ::CreateSymbolicLinkW(
            ns::utf8_to_wide(link).c_str(), ns::utf8_to_wide(target).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        const DWORD attributes = ::GetFileAttributesW(ns::utf8_to_wide(link).c_str());
        // The attributes are those of the link itself, not its target. Only a link that was made,
        // can be found and is a reparse point is worth testing.
        if (made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            std::string why;
            t.check(!ns::CacheFolder::open(link, why), "a link is refused");
            t.equal(why, "is a symbolic link", "a link");
        } else {
            std::printf("note: no symbolic link to a folder can be made here: not checked\n");
        }
    }
    {
        const std::string theirs = root + "\\theirs";
        // Everyone keeps full access, so after the owner changes a refusal comes from the
        // ownership and not from missing rights.
        make_dir(theirs, "D:(A;OICI;FA;;;WD)");
        if (give_away(theirs)) {
            std::string why;
            t.check(!ns::CacheFolder::open(theirs, why), "another user's folder is refused");
            t.equal(why, "is owned by another user (S-1-5-32-545)", "another user's");
            // A refused folder must not be altered: the entry for Everyone has to survive the
            // attempt.
            if (keeps_lists)
                t.check(security_of(theirs).find(";WD)") != std::string::npos, "and left as it was");
        } else {
            std::printf("note: a folder cannot be given to another owner here: not checked\n");
        }
    }

    t.group("held while in use");
    {
        const std::string held = root + "\\held", moved = root + "\\moved";
        std::string why;
        auto folder = ns::CacheFolder::open(held, why);
        t.check(folder != nullptr, "opened: " + why);
        // Tried before an entry is written, because RemoveDirectoryW refuses a folder with content
        // in any case and would prove nothing about the hold.
        t.check(!::RemoveDirectoryW(ns::utf8_to_wide(held).c_str()), "cannot be deleted");
        t.check(!::MoveFileW(ns::utf8_to_wide(held).c_str(), ns::utf8_to_wide(moved).c_str()),
                "cannot be renamed");
        // write() returns an empty text on success. The null tests turn a failed open into failed
        // checks instead of a crash.
        t.equal(folder ? folder->write("a.wav", ns::to_bytes("audio")) : "no folder", "",
                "an entry is written");
        t.equal(folder ? read_text(*folder, "a.wav") : "", "audio", "and read");
        t.equal(folder ? folder->write("a.wav", ns::to_bytes("again")) : "no folder", "", "and replaced");
        t.equal(folder ? read_text(*folder, "a.wav") : "", "again", "read again");
        folder.reset();
        // The same move as above now succeeds, which shows that the open folder was what blocked
        // it.
        t.check(::MoveFileW(ns::utf8_to_wide(held).c_str(), ns::utf8_to_wide(moved).c_str()),
                "renamed once no longer in use");
    }

    t.group("only a regular file of ours is an entry");
    {
        const std::string dir = root + "\\entries";
        std::string why;
        auto folder = ns::CacheFolder::open(dir, why);
        t.check(folder != nullptr, "opened: " + why);
        if (folder) {
            // A folder under an entry's name: reading it is a miss, and writing over it must
            // report an error.
            make_dir(dir + "\\folder.wav");
            t.equal(read_text(*folder, "folder.wav"), "(miss)", "a folder");
            t.check(!folder->write("folder.wav", ns::to_bytes("x")).empty(), "a write over a folder fails");
            // Put there directly, not through the cache, and then given another owner; a write
            // must replace it with a file of ours before it is served.
            write_file(dir + "\\theirs.wav", "planted");
            if (give_away(dir + "\\theirs.wav")) {
                t.equal(read_text(*folder, "theirs.wav"), "(miss)", "another owner's file");
                t.equal(folder->write("theirs.wav", ns::to_bytes("ours")), "", "replaced by a write");
                t.equal(read_text(*folder, "theirs.wav"), "ours", "then served");
            } else {
                std::printf("note: a file cannot be given to another owner here: not checked\n");
            }
            // theirs.wav exists whether or not it could be given away, so neither of these two
            // checks passes merely for want of a file.
            t.check(!folder->read_at_once("theirs.wav", 1000, ns::ReadRoom{}, 1000).done,
                    "no read that must not wait");
            ns::FileStamp stamp;
            t.check(!folder->open_in_memory("theirs.wav", 1000, stamp), "no file left for the link");
        }
    }

    t.group("our stale temporaries are cleared at the start");
    {
        const std::string dir = root + "\\stale", key(32, 'a');
        // The folder and its files have to exist before open(), since that is when the clearing
        // happens.
        make_dir(dir, alone.c_str());
        // Two calls with the same key must yield different names, or the old and the young file
        // would be one and the checks below would contradict each other.
        const std::string old_tmp = ns::temporary_name(key + ".wav"),
                          young_tmp = ns::temporary_name(key + ".wav");
        write_file(dir + "\\" + old_tmp, "partial");
        write_file(dir + "\\" + young_tmp, "partial");
        write_file(dir + "\\notes.tmp", "kept");
        set_age_minutes(dir + "\\" + old_tmp, 2);
        // Aged exactly like the old temporary, so only its name can be what saves it.
        set_age_minutes(dir + "\\notes.tmp", 2);
        std::string why;
        auto folder = ns::CacheFolder::open(dir, why);
        t.check(folder != nullptr, "opened: " + why);
        t.check(!exists(dir + "\\" + old_tmp), "an old one is removed");
        t.check(exists(dir + "\\" + young_tmp), "a young one stays (another service's write)");
        t.check(exists(dir + "\\notes.tmp"), "another name stays");
    }
    std::filesystem::remove_all(std::filesystem::path(ns::utf8_to_wide(root)), ignored);
    return t.finish();
}
