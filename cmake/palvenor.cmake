# Helpers shared by the package CMakeLists files.
include(GoogleTest)

# palvenor_package(NAME SOURCES ... DEPS ...)
# One static library per package folder, named palvenor_<NAME>, whose include
# root is the source tree (includes read "intern/<pkg>/<file>.h").
function(palvenor_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(palvenor_${name} STATIC ${P_SOURCES})
  target_include_directories(palvenor_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(palvenor_${name} PUBLIC ${P_DEPS})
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
