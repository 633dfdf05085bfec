/*
 * Owns the single worker thread in a function-local static, built once.
 */
#include "core/offload.hpp"

#include <boost/asio/thread_pool.hpp>

namespace ns {

Executor offload_executor() {
    static asio::thread_pool pool(1);
    return pool.get_executor();
}

}  // namespace ns
