// What both systems share: the output's lines, recorded and waited for.
#include "child_process.hpp"

namespace ns::host {

void ChildProcess::take_output(Stream s, std::string& pending, const char* data, std::size_t n) {
    pending.append(data, n);
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
        std::string line = pending.substr(start, nl - start);
        start = nl + 1;
#ifdef _WIN32
        if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
        if (options_.on_line) options_.on_line(s, line);
        if (!options_.record_lines) continue;
        std::lock_guard lock(mutex_);
        (s == Stream::out ? out_ : err_).push_back(std::move(line));
        changed_.notify_all();
    }
    pending.erase(0, start);
}

void ChildProcess::end_output(Stream s, std::string& pending) {
    if (!pending.empty() && options_.on_line) options_.on_line(s, pending);
    std::lock_guard lock(mutex_);
    if (!pending.empty() && options_.record_lines)
        (s == Stream::out ? out_ : err_).push_back(std::move(pending));
    --open_streams_;
    changed_.notify_all();
}

std::vector<std::string> ChildProcess::lines(Stream s) const {
    std::lock_guard lock(mutex_);
    return s == Stream::out ? out_ : err_;
}

std::optional<std::string> ChildProcess::wait_line(Stream s,
                                                   const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    const auto& v = s == Stream::out ? out_ : err_;
    std::size_t seen = 0;
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
        for (; seen < v.size(); ++seen) {
            if (match(v[seen])) {
                found = v[seen];
                return true;
            }
        }
        return open_streams_ == 0;
    });
    return found;
}

bool ChildProcess::wait_line_equal(Stream s, const std::string& text, std::chrono::milliseconds limit) const {
    return wait_line(
               s, [&](const std::string& l) { return l == text; }, limit)
        .has_value();
}

bool ChildProcess::wait_line_prefix(Stream s, const std::string& prefix,
                                    std::chrono::milliseconds limit) const {
    return wait_line(
               s, [&](const std::string& l) { return l.starts_with(prefix); }, limit)
        .has_value();
}

}  // namespace ns::host
