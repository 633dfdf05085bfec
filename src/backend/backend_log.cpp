#include "backend/backend_log.hpp"

#include <chrono>

namespace ns {

const Logger& chat_log() {
    static const Logger log("ChatService");
    return log;
}

double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        case Json::value_t::number_float: return "float";
        default: return "int";
    }
}

}  // namespace ns
