#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ns::test {

// Captures what the console writes to standard output (fwrite to stdout, flushed per line).
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    // Ends the capture; the lines written meanwhile.
    std::vector<std::string> lines() {
        taken_ = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    bool taken_ = false;
};

}  // namespace ns::test
