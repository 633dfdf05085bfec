/*
 * Builds each record as one string before handing it to the console, with details passed as a
 * second line.
 */
#include "core/logger.hpp"

#include "core/console.hpp"

namespace ns {

void Logger::write(std::string_view level, std::string_view msg) const {
    std::string line;
    line.append(level).append(":").append(name_).append(":").append(msg);
    console::error_line(line);
}

void Logger::error(std::string_view msg, std::string_view details) const {
    write("ERROR", msg);
    console::error_line(details);
}

}  // namespace ns
