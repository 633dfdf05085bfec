#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/console.hpp"

namespace ns::test {

// Captures what the console writes to standard output. The console's writer thread is caught up
// at both ends: lines queued before the capture stay out of it, and those queued during it in.
class StdoutCapture {
public:
    StdoutCapture() {
        console::flush();
        testing::internal::CaptureStdout();
    }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    // Ends the capture; the lines written meanwhile.
    std::vector<std::string> lines() {
        console::flush();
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
