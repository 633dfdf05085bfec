#include "speech/cache_files.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>


namespace ns {

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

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
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text = n && msg ? narrow(msg, static_cast<int>(n)) : std::string();
    if (msg) ::LocalFree(msg);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + text;
}

std::string os_error(DWORD code, const std::string& path) { return win_error_text(code) + ": '" + path + "'"; }

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// This process's user, as a SID in a buffer of its own.
std::unique_ptr<std::byte[]> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    UniqueHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<std::byte[]>(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return nullptr;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    const DWORD length = ::GetLengthSid(sid);
    auto out = std::make_unique<std::byte[]>(length);
    if (!::CopySid(length, out.get(), sid)) return nullptr;
    return out;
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
    if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
    std::string dir = narrow(buffer, static_cast<int>(n));
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

std::string prepare_private_dir(const std::string& path) {
    const std::wstring w = wide(path);
    auto user = current_user_sid();
    if (!user) return win_error_text(::GetLastError());
    // Full control for this user alone, inherited by the entries; nothing from the parent.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + wide(sid_text(user.get())) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return win_error_text(::GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool created = ::CreateDirectoryW(w.c_str(), &sa);
    const DWORD create_error = created ? 0 : ::GetLastError();
    ::LocalFree(sd);
    if (!created && create_error != ERROR_ALREADY_EXISTS) return win_error_text(create_error);
    // Whatever is there now must be our own real directory: a link (a symbolic link or junction)
    // or another user's directory would let someone else choose or read what we play.
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win_error_text(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a symbolic link";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "is not a directory";
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR owner_sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             nullptr, nullptr, &owner_sd);
    if (rc != ERROR_SUCCESS) return win_error_text(rc);
    std::string refusal;
    if (!owner || !::EqualSid(owner, user.get()))
        refusal = "is owned by another user (" + (owner ? sid_text(owner) : std::string("no owner")) + ")";
    ::LocalFree(owner_sd);
    return refusal;
}

std::optional<Bytes> read_whole_file(const std::string& path, std::size_t max_size, ReadRoom room, FileStamp*) {
    // A link in the entry's place is not followed.
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    UniqueHandle owned(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_size) return std::nullopt;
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

ReadAtOnce read_whole_file_at_once(const std::string&, std::size_t, ReadRoom, std::size_t, FileStamp*) {
    // No read here can promise not to wait for the disk: always ask read_whole_file.
    return {};
}

// Stamps are not taken here: a hit's reply has its CRC computed each time, from memory.
bool settled(const FileStamp&) { return false; }

std::shared_ptr<const FileBytes> open_in_memory(const std::string&, std::size_t, FileStamp&) { return nullptr; }

std::string write_whole_file(const std::string& path, const Bytes& data) {
    const std::string tmp = temporary_name(path);
    const std::wstring wtmp = wide(tmp);
    HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error(::GetLastError(), tmp);
    DWORD err = 0;
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (!::WriteFile(h, data.data() + done, want, &n, nullptr)) {
            err = ::GetLastError();
            break;
        }
        done += n;
    }
    if (!err && !::FlushFileBuffers(h)) err = ::GetLastError();
    if (!::CloseHandle(h) && !err) err = ::GetLastError();
    if (!err && !::MoveFileExW(wtmp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = ::GetLastError();
    if (!err) return {};
    ::DeleteFileW(wtmp.c_str());
    return os_error(err, path);
}

}  // namespace ns
