#pragma once
// A fresh directory for one test (or one suite), removed with all it holds at the end.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ns::testing {

// The directory's name: text, to which "/name" is appended, that also joins like a path.
struct TempDirPath : std::string {
    using std::string::string;
    const std::string& string() const { return *this; }
    operator std::filesystem::path() const { return string(); }
    std::filesystem::path operator/(std::string_view name) const {
        return std::filesystem::path(string()) / name;
    }
};

class TempDir {
public:
    // Straight under /tmp, whatever TMPDIR says: a socket path in it must stay under 108 bytes.
    TempDir() {
        std::string pattern = "/tmp/ns-test.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path.assign(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path.string(), ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
    std::filesystem::path operator/(std::string_view name) const { return path / name; }

    TempDirPath path;
};

}  // namespace ns::testing
