#include "speech/cache_files.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/encoding.hpp"

namespace ns {

namespace {

// A `len` of -1 means `w` is null-terminated; the measured size then includes the terminator,
// which is removed at the end.
std::string narrow(const wchar_t* w, int len = -1) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    if (len < 0) s.pop_back();  // the terminator
    return s;
}

// "[WinError 5] Access is denied"
std::string win_error_text(DWORD code) {
    wchar_t* msg = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text = n && msg ? narrow(msg, static_cast<int>(n)) : std::string();
    if (msg) ::LocalFree(msg);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + text;
}

std::string os_error(DWORD code, const std::string& path) {
    return win_error_text(code) + ": '" + path + "'";
}

// Lets unique_ptr own a HANDLE. INVALID_HANDLE_VALUE is not null and would be passed to
// CloseHandle, so check for it before wrapping.
struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

using SidBuffer = std::unique_ptr<std::byte[]>;

SidBuffer copy_sid(PSID sid) {
    const DWORD length = ::GetLengthSid(sid);
    auto out = std::make_unique<std::byte[]>(length);
    if (!::CopySid(length, out.get(), sid)) return nullptr;
    return out;
}

// This process's user and the owner its new files get (the same, but for an elevated member of
// Administrators, whose files that group may own), as SIDs in buffers of their own.
struct Us {
    SidBuffer user, owner;
    bool is(PSID sid) const {
        return sid && ((user && ::EqualSid(sid, user.get())) || (owner && ::EqualSid(sid, owner.get())));
    }
};

Us current_user() {
    Us us;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return us;
    UniqueHandle owned(token);
    auto info = [&](TOKEN_INFORMATION_CLASS what) {
        DWORD size = 0;
        ::GetTokenInformation(token, what, nullptr, 0, &size);
        auto buffer = std::make_unique<std::byte[]>(size ? size : 1);
        if (!::GetTokenInformation(token, what, buffer.get(), size, &size)) buffer.reset();
        return buffer;
    };
    if (auto user = info(TokenUser)) us.user = copy_sid(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
    if (auto owner = info(TokenOwner))
        us.owner = copy_sid(reinterpret_cast<TOKEN_OWNER*>(owner.get())->Owner);
    return us;
}

std::string sid_text(PSID sid) {
    wchar_t* s = nullptr;
    if (!::ConvertSidToStringSidW(sid, &s)) return "?";
    std::string out = narrow(s);
    ::LocalFree(s);
    return out;
}

}  // namespace

std::string default_temp_dir() {
    // TMPDIR first, as elsewhere: a host that sets it means it.
    if (const wchar_t* set = ::_wgetenv(L"TMPDIR"); set && *set) return narrow(set);
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    // When the buffer is too small, the return value is the size required rather than a length, so
    // anything above MAX_PATH means there is no usable text.
    if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
    // Trailing separators are dropped below, but never under three characters, so a drive root
    // such as "C:\" keeps its own.
    std::string dir = narrow(buffer, static_cast<int>(n));
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

namespace {

// "D:P(A;OICI;FA;;;{user})": full control for this user alone, inherited by the entries; nothing
// from the parent.
std::string private_sddl(const Us& us) { return "D:P(A;OICI;FA;;;" + sid_text(us.user.get()) + ")"; }

// Whether `dacl` lets anyone but us (and the system itself, which Windows lets in everywhere
// anyway) in: no list at all (everyone), or an entry that allows someone else anything
// (inherit-only entries included: they would open the entries).
bool open_to_others(PACL dacl, const Us& us) {
    if (!dacl) return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return true;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Conditional, object and callback entries: not ours to judge, so open.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!us.is(sid) && !::IsWellKnownSid(sid, WinLocalSystemSid)) return true;
    }
    return false;
}

// The handle's owner is us.
bool owned_by_us(HANDLE h, const Us& us, std::string* owner_text = nullptr) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) != ERROR_SUCCESS)
        return false;
    const bool ours = us.is(owner);
    if (owner_text) *owner_text = owner ? sid_text(owner) : std::string("no owner");
    ::LocalFree(sd);
    return ours;
}

// Held without delete sharing: while the service runs nobody can delete or rename the folder (nor
// a folder above it, which Windows refuses while something inside is open), so what was checked
// is what every entry's path leads to. Read and write sharing stay: renaming an entry into place
// opens the folder for writing.
HANDLE open_folder(const std::wstring& w, bool with_write_dac) {
    const DWORD access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL |
                         (with_write_dac ? WRITE_DAC : 0);
    return ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// `path` as our own folder, made when missing, held open; nothing, with `why`, when it is not.
UniqueHandle open_checked(const std::string& path, const Us& us, std::string& why) {
    const std::wstring w = ns::utf8_to_wide(path);
    if (!us.user) {
        why = win_error_text(::GetLastError());
        return nullptr;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(ns::utf8_to_wide(private_sddl(us)).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr)) {
        why = win_error_text(::GetLastError());
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool created = ::CreateDirectoryW(w.c_str(), &sa);
    const DWORD create_error = created ? 0 : ::GetLastError();
    ::LocalFree(sd);
    if (!created && create_error != ERROR_ALREADY_EXISTS) {
        why = win_error_text(create_error);
        return nullptr;
    }
    // Another user's folder gives us no WRITE_DAC: opened without it, to be refused as such.
    HANDLE h = open_folder(w, true);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) h = open_folder(w, false);
    if (h == INVALID_HANDLE_VALUE) {
        why = win_error_text(::GetLastError());
        return nullptr;
    }
    UniqueHandle folder(h);
    // Whatever is there now must be our own real directory: a link (a symbolic link or junction)
    // or another user's directory would let someone else choose or read what we play.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        why = win_error_text(::GetLastError());
        return nullptr;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "is a symbolic link";
        return nullptr;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is not a directory";
        return nullptr;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    const DWORD rc =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &current);
    if (rc != ERROR_SUCCESS) {
        why = win_error_text(rc);
        return nullptr;
    }
    const bool ours = us.is(owner);
    const bool open = open_to_others(dacl, us);
    if (!ours) why = "is owned by another user (" + (owner ? sid_text(owner) : std::string("no owner")) + ")";
    ::LocalFree(current);
    if (!ours) return nullptr;
    // Ours, but open to others (an older run, a folder made by hand): reset to us alone rather
    // than refused, which would turn the cache off for good. Entries others put there meanwhile
    // are never served (the owner check of each entry).
    if (open) {
        PSECURITY_DESCRIPTOR mine = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                ns::utf8_to_wide(private_sddl(us)).c_str(), SDDL_REVISION_1, &mine, nullptr)) {
            why = win_error_text(::GetLastError());
            return nullptr;
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        ::GetSecurityDescriptorDacl(mine, &present, &list, &defaulted);
        const DWORD set = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, list, nullptr);
        ::LocalFree(mine);
        if (set != ERROR_SUCCESS) {
            why = win_error_text(set);
            return nullptr;
        }
    }
    return folder;
}

// An entry, opened without following a link, when it is a regular file of ours of at most
// `max_size` bytes; `size` set to its size.
UniqueHandle open_entry(const std::wstring& w, const Us& us, std::size_t max_size, std::uint64_t& size) {
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    UniqueHandle owned(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return nullptr;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return nullptr;
    size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size || !owned_by_us(h, us)) return nullptr;
    return owned;
}

}  // namespace

struct CacheFolder::State {
    Us us;
    UniqueHandle folder;  // held for the folder's sake alone (open_folder)
};

CacheFolder::CacheFolder(std::string path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

CacheFolder::~CacheFolder() = default;

std::shared_ptr<CacheFolder> CacheFolder::open(const std::string& path, std::string& why) {
    why.clear();
    auto state = std::make_unique<State>();
    state->us = current_user();
    state->folder = open_checked(path, state->us, why);
    if (!state->folder) return nullptr;
    std::shared_ptr<CacheFolder> folder(new CacheFolder(path, std::move(state)));
    folder->clear_stale_temporaries();
    return folder;
}

std::optional<Bytes> CacheFolder::read(const std::string& name, std::size_t max_size, ReadRoom room,
                                       FileStamp*) const {
    std::uint64_t size = 0;
    const UniqueHandle entry = open_entry(ns::utf8_to_wide(path_ + "/" + name), state_->us, max_size, size);
    if (!entry) return std::nullopt;
    const HANDLE h = entry.get();
    Bytes data;
    data.reserve(room.front + static_cast<std::size_t>(size) + room.back);
    data.resize(room.front + static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(size - got, 1u << 30));
        if (!::ReadFile(h, data.data() + room.front + got, want, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        got += n;
    }
    // Shorter or longer than it was a moment ago: it is being written by someone else.
    std::uint8_t probe;
    DWORD extra = 0;
    if (got != size || !::ReadFile(h, &probe, 1, &extra, nullptr) || extra != 0) return std::nullopt;
    return data;
}

ReadAtOnce CacheFolder::read_at_once(const std::string&, std::size_t, ReadRoom, std::size_t,
                                     FileStamp*) const {
    // No read here can promise not to wait for the disk: always ask read().
    return {};
}

std::shared_ptr<const FileBytes> CacheFolder::open_in_memory(const std::string&, std::size_t,
                                                             FileStamp&) const {
    return nullptr;
}

namespace {

DWORD write_all(HANDLE h, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!::WriteFile(h, data + done, want, &n, nullptr)) return ::GetLastError();
        done += n;
    }
    return 0;
}

HANDLE create_temporary(const std::wstring& path) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool move_into_place(const std::wstring& from, const std::wstring& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

std::mutex entry_renames;

class WinEntryWriter final : public CacheFolder::EntryWriter {
public:
    WinEntryWriter(std::string folder_path, std::string name, std::string tmp, HANDLE h)
        : folder_path_(std::move(folder_path)), name_(std::move(name)), tmp_(std::move(tmp)), h_(h) {}
    ~WinEntryWriter() override {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        if (!placed_) ::DeleteFileW(ns::utf8_to_wide(tmp_).c_str());
    }

    std::string append(std::string_view bytes) override {
        if (h_ == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE, tmp_);
        if (const DWORD err = write_all(h_, bytes.data(), bytes.size())) return os_error(err, tmp_);
        return {};
    }

    std::string commit(const std::string& marks) override {
        if (h_ == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE, tmp_);
        DWORD err = ::FlushFileBuffers(h_) ? 0 : ::GetLastError();
        if (!::CloseHandle(h_) && !err) err = ::GetLastError();
        h_ = INVALID_HANDLE_VALUE;
        const std::string path = folder_path_ + "/" + name_;
        if (err) return os_error(err, path);
        // The marks go into place first: an entry that is there has the marks written with it.
        const std::string marks_path = folder_path_ + "/" + marks_name(name_);
        const std::string marks_tmp = folder_path_ + "/" + temporary_name(marks_name(name_));
        const std::wstring wmarks_tmp = ns::utf8_to_wide(marks_tmp);
        HANDLE m = create_temporary(wmarks_tmp);
        if (m == INVALID_HANDLE_VALUE) return os_error(::GetLastError(), marks_tmp);
        err = write_all(m, marks.data(), marks.size());
        if (!err && !::FlushFileBuffers(m)) err = ::GetLastError();
        if (!::CloseHandle(m) && !err) err = ::GetLastError();
        // Two writes of one entry (a speak and a play of the same text) each move the pair in
        // one step, so that the entry left is one synthesis's audio with its own marks.
        std::lock_guard lock(entry_renames);
        const std::wstring wmarks = ns::utf8_to_wide(marks_path);
        if (!err && !move_into_place(wmarks_tmp, wmarks)) err = ::GetLastError();
        if (err) {
            ::DeleteFileW(wmarks_tmp.c_str());
            return os_error(err, marks_path);
        }
        if (!move_into_place(ns::utf8_to_wide(tmp_), ns::utf8_to_wide(path))) {
            err = ::GetLastError();
            // Else the entry already there would be given these marks.
            ::DeleteFileW(wmarks.c_str());
            return os_error(err, path);
        }
        placed_ = true;
        return {};
    }

private:
    std::string folder_path_, name_, tmp_;
    HANDLE h_;
    bool placed_ = false;
};

}  // namespace

std::unique_ptr<CacheFolder::EntryWriter> CacheFolder::begin_write(const std::string& name,
                                                                   std::string& failure) const {
    failure.clear();
    const std::string tmp = path_ + "/" + temporary_name(name);
    HANDLE h = create_temporary(ns::utf8_to_wide(tmp));
    if (h == INVALID_HANDLE_VALUE) {
        failure = os_error(::GetLastError(), tmp);
        return nullptr;
    }
    return std::make_unique<WinEntryWriter>(path_, name, tmp, h);
}

std::string CacheFolder::write(const std::string& name, const Bytes& data, const std::string& marks) const {
    std::string failure;
    auto writer = begin_write(name, failure);
    if (!writer) return failure;
    failure = writer->append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (failure.empty()) failure = writer->commit(marks);
    return failure;
}

std::size_t CacheFolder::clear_stale_temporaries() const {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(ns::utf8_to_wide(path_ + "/*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FILETIME now_ft{};
    ::GetSystemTimeAsFileTime(&now_ft);
    auto ticks = [](const FILETIME& t) { return (std::int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    const std::int64_t now = ticks(now_ft);  // in 100 ns
    std::size_t removed = 0;
    do {
        const std::string name = narrow(found.cFileName);
        if (!is_temporary_name(name) ||
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            now - ticks(found.ftLastWriteTime) < kStaleTemporaryNs / 100)
            continue;
        const std::wstring w = ns::utf8_to_wide(path_ + "/" + name);
        // Ours only: the owner is checked on the file itself, then it is deleted through that handle.
        HANDLE h = ::CreateFileW(w.c_str(), DELETE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        UniqueHandle entry(h);
        if (!owned_by_us(h, state_->us)) continue;
        FILE_DISPOSITION_INFO dispose{TRUE};
        if (::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) ++removed;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return removed;
}

// Stamps are not taken here: a hit's reply has its CRC computed each time, from memory.
bool settled(const FileStamp&) { return false; }

}  // namespace ns
