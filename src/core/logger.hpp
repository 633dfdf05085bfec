#pragma once
// Named logger writing "LEVEL:name:message" records to standard error, INFO and above.
// Never hand it a token, an API key or key material.
#include <string>
#include <string_view>

namespace ns {

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    void info(std::string_view msg) const { write("INFO", msg); }
    void warning(std::string_view msg) const { write("WARNING", msg); }
    void error(std::string_view msg) const { write("ERROR", msg); }
    // A record followed by the failure's details on the next line.
    void error(std::string_view msg, std::string_view details) const;

private:
    void write(std::string_view level, std::string_view msg) const;
    std::string name_;
};

}  // namespace ns
