# cmake -DBUILD_DIR=... -DEXAMPLE_DIR=... -DGENERATOR=... -DCXX=... [-DCXX_FLAGS=...] -P install_check.cmake
string(RANDOM LENGTH 8 tag)
set(work /tmp/nsinstall.${tag})
file(REMOVE_RECURSE ${work})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix)
foreach(f include/native_service/host.hpp lib/libnative_service_host.so lib/cmake/native_service_host/native_service_hostConfig.cmake
          libexec/native_service/native_service libexec/native_service/cacert.pem)
  if(NOT EXISTS ${work}/prefix/${f})
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${work}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${work}/prefix -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${work}/build)
# The package came from the prefix, not from the build folder.
file(STRINGS ${work}/build/CMakeCache.txt found REGEX "^native_service_host_DIR:")
if(NOT found STREQUAL "native_service_host_DIR:PATH=${work}/prefix/lib/cmake/native_service_host")
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "found elsewhere: ${found}")
endif()

run(${work}/build/example_host ${work}/prefix/libexec/native_service/native_service ${work}/h.sock)
file(REMOVE_RECURSE ${work})
message("${out}")
if(NOT out MATCHES "\"queue_size\":0" OR NOT out MATCHES "error: Max queue size must be a positive integer.")
  message(FATAL_ERROR "unexpected output")
endif()
