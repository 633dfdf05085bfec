# Precompiled headers. The standard library, Asio's coroutine support and nlohmann/json cost about
# five seconds of parsing in every file, half of a typical file's compile time here: they are
# parsed once per build instead. One target owns each precompiled header and the others reuse it
# (a header each would cost more than it saves): ns_pch for the project's code, ns_pch_beast for
# the code that uses Beast, ns_pch_tests for the test programs. NS_PCH=OFF compiles every file on
# its own, which also shows a header that forgets an include.
option(NS_PCH "Precompile the common headers" ON)

set(ns_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <exception>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)

if(NS_PCH)
  set(ns_pch_anchor ${CMAKE_BINARY_DIR}/ns_pch_anchor.cpp)
  file(WRITE ${ns_pch_anchor} "// Compiles the precompiled header of the target it belongs to.\n")
  add_library(ns_pch OBJECT ${ns_pch_anchor})
  target_link_libraries(ns_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(ns_pch PRIVATE ${ns_pch_headers})

  # For net/, the back-end's connection, the reference servers and the test peers: the same, and
  # Beast's and Asio's TLS headers, another few seconds a file.
  if(TARGET OpenSSL::SSL)
    add_library(ns_pch_beast OBJECT ${ns_pch_anchor})
    target_link_libraries(ns_pch_beast PRIVATE Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL)
    target_precompile_headers(ns_pch_beast PRIVATE ${ns_pch_headers}
      <boost/asio/ip/tcp.hpp> <boost/asio/redirect_error.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp>
      <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
  endif()
endif()

# Lets `target` reuse the precompiled header of `owner` (ns_pch unless given).
function(ns_use_pch target)
  if(NOT NS_PCH)
    return()
  endif()
  set(owner ns_pch)
  if(ARGC GREATER 1)
    set(owner ${ARGV1})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# The test programs' precompiled header: the same, and GoogleTest (called once GTest is found).
function(ns_add_test_pch)
  if(NOT NS_PCH)
    return()
  endif()
  add_library(ns_pch_tests OBJECT ${ns_pch_anchor})
  target_link_libraries(ns_pch_tests PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
  target_precompile_headers(ns_pch_tests PRIVATE ${ns_pch_headers} <gtest/gtest.h>)
endfunction()
