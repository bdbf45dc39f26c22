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
# A GoogleTest binary whose cases are registered with ctest under LABEL. Its
# main is the project's own (intern/testutil/test_main.cpp), which fails any
# test that touches the host's own agent files.
function(palvenor_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock palvenor_test_main)
  if(PALVENOR_PCH)
    target_precompile_headers(${name} REUSE_FROM palvenor_pch_test)
  endif()
  # Listing a sanitized binary's cases can take several seconds on a loaded
  # or small machine; the default 5 s limit fails the whole ctest run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  # A unit binary also runs whole, all its cases in one process, as a
  # developer runs it: cases that pass alone but not after one another
  # (state left in a process-wide store, sink or saver) fail here.
  if(T_LABEL STREQUAL "unit")
    add_test(NAME ${name}.whole COMMAND ${name})
    set_tests_properties(${name}.whole PROPERTIES LABELS "unit;whole" TIMEOUT 300)
  endif()
endfunction()

# ---- libFuzzer targets ----
# The fuzz targets are built with clang (libFuzzer and its coverage
# instrumentation), beside the main build: each source is compiled to an
# object of its own (through the compiler launcher, so ccache caches them as
# it does the rest), then linked with the fuzzer runtime. Every fuzz target
# compiles with the same flags, so a source that several targets share is
# compiled once, into build/fuzz-objects (palvenor_fuzz_objects, called once
# after every folder, makes those compiles). ctest runs each for
# a bounded time under the labels "unit" and "fuzz". Without a clang that can
# build them (libFuzzer runtime, C++23 <expected>), the targets are left out
# with one note.
option(PALVENOR_FUZZ "build and run the libFuzzer targets when clang can" ON)
set(PALVENOR_FUZZ_READY FALSE)
if(PALVENOR_FUZZ)
  find_program(PALVENOR_FUZZ_CLANGXX NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++)
  # libstdc++ enables std::expected only for a concepts level that clang
  # before 19 does not announce, although clang 16 implements what it needs.
  set(PALVENOR_FUZZ_CXXFLAGS -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  if(PALVENOR_FUZZ_CLANGXX)
    set(_probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
    file(WRITE ${_probe}
      "#include <cstddef>\n#include <cstdint>\n#include <expected>\n#include <string>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t n) {\n"
      "  std::expected<void, std::string> r;\n  if (n > 1) r = std::unexpected(std::string(\"x\"));\n"
      "  return r ? 0 : 0;\n}\n")
    execute_process(
      COMMAND ${PALVENOR_FUZZ_CLANGXX} ${PALVENOR_FUZZ_CXXFLAGS} -fsanitize=fuzzer,address,undefined ${_probe}
              -o ${CMAKE_BINARY_DIR}/fuzz_probe
      RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(_probe_rc EQUAL 0)
      set(PALVENOR_FUZZ_READY TRUE)
    endif()
  endif()
  if(NOT PALVENOR_FUZZ_READY)
    message(STATUS "fuzz: no clang (16 or later) with libFuzzer; the fuzz targets are not built")
  endif()
endif()

# palvenor_fuzz(NAME SOURCES ... [LIBS ...] [MAX_LEN n] [SECONDS s] [CORPUS dir] [DICT file])
# NAME: the ctest test and the build target; the binary is NAME_fuzzer in the
# current binary folder. SOURCES: the target's own file and every source of
# the code under test (relative to the current folder or absolute). LIBS:
# link arguments (libraries of the system). CORPUS: the checked-in seed
# inputs (default fuzz/NAME_corpus when it exists); new inputs the fuzzer
# finds go to a folder in the build tree, never into the sources. A crashing
# input is kept as NAME-crash-<hash> in the binary folder, and the seed of the
# run is printed, so a failure can be replayed.
function(palvenor_fuzz name)
  cmake_parse_arguments(F "" "MAX_LEN;SECONDS;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT PALVENOR_FUZZ_READY)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(_objects)
  foreach(_src IN LISTS F_SOURCES)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE _abs)
    set_property(GLOBAL APPEND PROPERTY PALVENOR_FUZZ_SOURCES ${_abs})
    cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    list(APPEND _objects ${CMAKE_BINARY_DIR}/fuzz-objects/${_rel}.o)
  endforeach()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.fuzz)
  set(_bin ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzzer)
  add_custom_command(
    OUTPUT ${_bin}
    COMMAND ${PALVENOR_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_objects} ${F_LIBS} -o ${_bin}
    DEPENDS ${_objects}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${_bin})
  add_dependencies(${name} palvenor_fuzz_objects)

  if(NOT F_CORPUS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_corpus)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_corpus)
  endif()
  set(_found ${_dir}/found)
  file(MAKE_DIRECTORY ${_found})
  set(_args -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(F_DICT)
    cmake_path(ABSOLUTE_PATH F_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND _args -dict=${F_DICT})
  endif()
  add_test(NAME ${name} COMMAND ${_bin} ${_args} ${_found} ${F_CORPUS} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR _timeout "${F_SECONDS} + 100")
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT ${_timeout})
endfunction()

# The compiles of every source some fuzz target named, each once, and the
# target palvenor_fuzz_objects that makes them; called at the end of the top
# folder. Line tables only: a crash report still names file and line.
function(palvenor_fuzz_objects)
  if(NOT PALVENOR_FUZZ_READY)
    return()
  endif()
  get_property(_sources GLOBAL PROPERTY PALVENOR_FUZZ_SOURCES)
  list(REMOVE_DUPLICATES _sources)
  set(_flags ${PALVENOR_FUZZ_CXXFLAGS} -O1 -gline-tables-only -fno-omit-frame-pointer
             -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR})
  set(_objects)
  foreach(_abs IN LISTS _sources)
    cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    set(_obj ${CMAKE_BINARY_DIR}/fuzz-objects/${_rel}.o)
    add_custom_command(
      OUTPUT ${_obj}
      COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${PALVENOR_FUZZ_CLANGXX} ${_flags} -MD -MF ${_obj}.d -c ${_abs} -o ${_obj}
      DEPFILE ${_obj}.d
      DEPENDS ${_abs}
      COMMENT "Building ${_rel} for the fuzz targets with clang"
      VERBATIM)
    list(APPEND _objects ${_obj})
  endforeach()
  add_custom_target(palvenor_fuzz_objects DEPENDS ${_objects})
endfunction()
