#pragma once
// The child process of the host library (host/cpp), for the tests and the tools that include it here.
#include "../../host/cpp/src/child_process.hpp"
