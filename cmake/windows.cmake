# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake) and run under Wine in
# the tests: native_service.exe, the Windows test programs and the Windows benchmark. Playback,
# speech and the back-end need the libraries scripts/win-deps cross-builds (NS_WIN_DEPS); without
# them their methods answer "Method not found".

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# NOGDI: wingdi.h defines ERROR, a name the back-end session uses.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI)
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

# The libraries Debian has no Windows build of, cross-built from Debian's sources by
# scripts/win-deps into a prefix of their own. Without it the build holds core, link and shell.
set(NS_WIN_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/win-deps prints it)")
if(NS_WIN_DEPS)
  if(NOT EXISTS ${NS_WIN_DEPS}/lib/libssl.a)
    message(FATAL_ERROR "NS_WIN_DEPS=${NS_WIN_DEPS} holds no libssl.a: run scripts/win-deps")
  endif()
  # Another prefix (scripts/win-deps names a new one for each change): what the searches below
  # cached in an older one (the last one searched, or one beside it) would still be used, its
  # headers before the new ones.
  get_filename_component(ns_win_deps_root ${NS_WIN_DEPS} DIRECTORY)
  get_cmake_property(ns_cached CACHE_VARIABLES)
  foreach(var IN LISTS ns_cached)
    get_property(value CACHE ${var} PROPERTY VALUE)
    string(FIND "${value}/" "${NS_WIN_DEPS}/" in_current)
    string(FIND "${value}" "${ns_win_deps_root}/" in_root)
    set(in_last -1)
    if(DEFINED CACHE{ns_win_deps_searched})
      string(FIND "${value}" "${ns_win_deps_searched}/" in_last)
    endif()
    if(NOT in_current EQUAL 0 AND (in_root EQUAL 0 OR in_last EQUAL 0))
      unset(${var} CACHE)
    endif()
  endforeach()
  set(ns_win_deps_searched ${NS_WIN_DEPS} CACHE INTERNAL "The prefix the cached searches were made in")
  list(APPEND CMAKE_FIND_ROOT_PATH ${NS_WIN_DEPS})
  set(OPENSSL_ROOT_DIR ${NS_WIN_DEPS})
  set(OPENSSL_USE_STATIC_LIBS ON)
  find_package(OpenSSL 3 REQUIRED)
  # OpenSSL's own system calls, and the ROOT store that net/tls_context.cpp reads.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)

  # Boost.URL compiled from its headers (Debian's libboost_url is a Linux library).
  set(ns_boost_url_src ${CMAKE_BINARY_DIR}/boost_url.cpp)
  file(WRITE ${ns_boost_url_src} "#include <boost/url/src.hpp>\n")
  add_library(ns_boost_url STATIC ${ns_boost_url_src})
  target_link_libraries(ns_boost_url PUBLIC Boost::headers)
  add_library(Boost::url ALIAS ns_boost_url)

  # Playback's libraries, static, in link order (a library before those it uses).
  add_library(ns_win_audio INTERFACE)
  target_include_directories(ns_win_audio SYSTEM INTERFACE ${NS_WIN_DEPS}/include)
  target_compile_definitions(ns_win_audio INTERFACE FLAC__NO_DLL)
  foreach(lib portaudio mpg123 sndfile FLAC vorbisenc vorbis ogg opus)
    target_link_libraries(ns_win_audio INTERFACE ${NS_WIN_DEPS}/lib/lib${lib}.a)
  endforeach()
  target_link_libraries(ns_win_audio INTERFACE ssp winmm ole32 setupapi uuid shlwapi avrt ksuser)
endif()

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
