/*
 * The transport client is fixed at compile time; the platform name is only checked against that
 * build, and the check stores nothing for the factory to read.
 */
#include "shell/platform_pipe.hpp"

#include <algorithm>

#include "core/errors.hpp"

#if defined(_WIN32)
#include "link/name_pipe.hpp"
#else
#include <sys/utsname.h>

#include "shell/unix_name_pipe.hpp"
#endif

namespace ns {

std::string current_platform() {
#if defined(_WIN32)
    return "windows";
#else
    utsname u{};
    // A failed uname gives "unknown", which select_platform_named_pipe_client rejects as
    // unsupported.
    std::string name = uname(&u) == 0 ? u.sysname : "unknown";
    // The unsigned char parameter keeps negative char values out of std::tolower, where they would
    // be undefined behaviour.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
#endif
}

void select_platform_named_pipe_client(const std::string& platform) {
#if defined(_WIN32)
    constexpr bool windows_build = true;
#else
    constexpr bool windows_build = false;
#endif
    if (platform == "windows") {
        if (!windows_build) throw Error("Windows NamedPipeClient import failed: not built for this system");
        return;
    }
    if (platform == "linux" || platform == "darwin" || platform == "unix") {
        if (windows_build) throw Error("Unix NamedPipeClient import failed: not built for this system");
        return;
    }
    // Other Unix systems end here too: "FreeBSD" from uname becomes "freebsd", which matches no
    // name above.
    throw Error("Unsupported platform: " + platform);
}

// The executor is used only by the Unix client, hence maybe_unused for the Windows build.
std::unique_ptr<BaseNamedPipeClient> make_named_pipe_client([[maybe_unused]] Executor ex,
                                                            std::string pipe_name) {
#if defined(_WIN32)
    return std::make_unique<win::NamedPipeClient>(std::move(pipe_name), win::system_kernel32());
#else
    return std::make_unique<NamedPipeClient>(std::move(ex), std::move(pipe_name));
#endif
}

}  // namespace ns
