#include "shell/platform_pipe.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include "core/errors.hpp"

namespace ns {

std::string current_platform() {
    utsname u{};
    std::string name = uname(&u) == 0 ? u.sysname : "unknown";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

void select_platform_named_pipe_client(const std::string& platform) {
    if (platform == "windows") throw Error("Windows NamedPipeClient import failed: not built for this system");
    if (platform == "linux" || platform == "darwin" || platform == "unix") return;
    throw Error("Unsupported platform: " + platform);
}

std::unique_ptr<BaseNamedPipeClient> make_named_pipe_client(Executor ex, std::string pipe_name) {
    return std::make_unique<NamedPipeClient>(std::move(ex), std::move(pipe_name));
}

}  // namespace ns
