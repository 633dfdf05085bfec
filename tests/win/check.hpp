#pragma once
// A minimal checker for the Windows test programs (GoogleTest has no MinGW build here): each
// check prints a line on failure; finish() prints "N passed, N failed" and gives the exit status.
#include <cstdio>
#include <string>

namespace ns::wintest {

class Checks {
public:
    explicit Checks(std::string program) : program_(std::move(program)) {}

    bool check(bool ok, const std::string& what) {
        if (ok) {
            ++passed_;
        } else {
            ++failed_;
            std::printf("FAILED: %s: %s\n", group_.c_str(), what.c_str());
            std::fflush(stdout);
        }
        return ok;
    }
    bool equal(const std::string& got, const std::string& want, const std::string& what) {
        return check(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
    }
    void group(std::string name) {
        group_ = std::move(name);
        std::printf("-- %s\n", group_.c_str());
        std::fflush(stdout);
    }
    int finish() const {
        std::printf("%s: %d passed, %d failed\n", program_.c_str(), passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

private:
    std::string program_;
    std::string group_;
    int passed_ = 0;
    int failed_ = 0;
};

}  // namespace ns::wintest
