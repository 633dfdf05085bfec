/*
 * Builds the texts of the errors thrown when a call's arguments do not fit a handler, counted here
 * and described by kind for the header's converters.
 */
#include "link/rpc_handler.hpp"

namespace ns::handler_detail {

std::string kind_of(const Arg& a) {
    if (std::holds_alternative<Bytes>(a)) return "bytes";
    return json_kind(std::get<Json>(a));
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void check_arity(const std::string& name, std::size_t given, std::size_t min, std::size_t max) {
    if (given < min) {
        throw TypeError(name + "() missing " + plural(min - given, "required positional argument"));
    }
    // With min 1, max 2 and 3 given, the text reads "f() takes from 1 to 2 positional arguments
    // but 3 were given".
    if (given > max) {
        const std::string takes =
            min == max ? std::to_string(max) : "from " + std::to_string(min) + " to " + std::to_string(max);
        throw TypeError(name + "() takes " + takes + " positional argument" +
                        (max == 1 && min == max ? "" : "s") + " but " + std::to_string(given) +
                        (given == 1 ? " was" : " were") + " given");
    }
}

}  // namespace ns::handler_detail
