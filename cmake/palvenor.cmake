# Helpers shared by the package CMakeLists files.
include(GoogleTest)

# Precompiled headers: the standard library, fmt and nlohmann/json (and
# GoogleTest for the tests) are parsed once per build instead of once per
# source file. Two header sets, one for the libraries and one for the tests,
# each built once by a target of its own and reused by every package and
# test target (their compile options match). Off by default under a compiler
# launcher: ccache compiles anything that uses a precompiled header without
# caching it unless it is configured for them.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_palvenor_pch_default OFF)
else()
  set(_palvenor_pch_default ON)
endif()
option(PALVENOR_PCH "precompile the common headers" ${_palvenor_pch_default})
if(PALVENOR_PCH)
  find_package(nlohmann_json REQUIRED)
  set(_palvenor_pch_headers
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span>
    <sstream> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/palvenor_pch.cpp CONTENT "// Builds the precompiled headers.\n")
  add_library(palvenor_pch_lib STATIC ${CMAKE_BINARY_DIR}/palvenor_pch.cpp)
  target_link_libraries(palvenor_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(palvenor_pch_lib PRIVATE ${_palvenor_pch_headers})
  add_library(palvenor_pch_test STATIC ${CMAKE_BINARY_DIR}/palvenor_pch.cpp)
  target_link_libraries(palvenor_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                        GTest::gmock GTest::gtest)
  target_precompile_headers(palvenor_pch_test PRIVATE ${_palvenor_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# palvenor_package(NAME SOURCES ... DEPS ...)
# One static library per package folder, named palvenor_<NAME>, whose include
# root is the source tree (includes read "intern/<pkg>/<file>.h").
function(palvenor_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(palvenor_${name} STATIC ${P_SOURCES})
  target_include_directories(palvenor_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(palvenor_${name} PUBLIC ${P_DEPS})
  if(PALVENOR_PCH)
    target_precompile_headers(palvenor_${name} REUSE_FROM palvenor_pch_lib)
  endif()
endfunction()

# palvenor_test(NAME LABEL unit|system|browser SOURCES ... DEPS ...)
# A GoogleTest binary whose cases are registered with ctest under LABEL.
function(palvenor_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(PALVENOR_PCH)
    target_precompile_headers(${name} REUSE_FROM palvenor_pch_test)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
