# CLI11 and GoogleTest for a cross build, from the build machine's Debian packages, which
# hold them as sources: the cross compiler builds them itself.

# CLI11 is headers only, but they sit in /usr/include among the build machine's own headers,
# which the cross compiler must not see: it gets a folder that holds CLI11's alone.
set(TAMRIXISP_CLI11_HEADERS /usr/include/CLI CACHE PATH "The folder of CLI11's headers (libcli11-dev)")
if(NOT EXISTS ${TAMRIXISP_CLI11_HEADERS}/CLI.hpp)
  message(FATAL_ERROR "No CLI11 headers in ${TAMRIXISP_CLI11_HEADERS}: scripts/install-deps.sh installs libcli11-dev")
endif()
file(COPY ${TAMRIXISP_CLI11_HEADERS}/ DESTINATION ${CMAKE_BINARY_DIR}/cli11/include/CLI)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${CMAKE_BINARY_DIR}/cli11/include)

set(TAMRIXISP_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (libgtest-dev, libgmock-dev)")
# Built only as far as a test program links it.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAMRIXISP_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
