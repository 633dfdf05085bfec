# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake) and run under Wine in
# the tests: core, link and shell, giving native_service.exe, plus the Windows test programs and
# the Windows benchmark. Components whose libraries Debian has no Windows build of (playback,
# speech, back-end) are left out; their methods answer "Method not found".

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Without -static the program needs the MinGW runtime DLLs, which Wine does not have.
add_link_options(-static)
# Asio-heavy objects exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)

# Header-only libraries from the host's /usr/include, through a folder that holds only them, so
# no other host header shadows MinGW's own.
set(ns_win_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ns_win_include})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${ns_win_include}/${dir} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${ns_win_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ns_win_include})

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

add_compile_definitions(${NS_ASIO_DEFINITIONS})

include(cmake/pch.cmake)

add_subdirectory(src)

if(NS_TESTS)
  enable_testing()
  # Test programs run under Wine, in a prefix inside this build folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run;${CMAKE_BINARY_DIR}/wine-prefix)
  add_subdirectory(tests/win)
endif()
if(NS_BENCH)
  add_subdirectory(bench/win)
endif()
