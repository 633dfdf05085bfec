/*
 * Hands the whole run to service_main and returns its result.
 */
#include "shell/service.hpp"

int main() { return ns::service_main(); }
