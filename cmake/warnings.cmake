# One interface target carries the warning flags and the sanitizers; every library and program
# of the project links it, so the whole build agrees on them.
add_library(velkor_options INTERFACE)
target_compile_options(velkor_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# GCC 12 reports impossible overlaps in inlined std::string concatenations at -O2 (its bug
# 105329); the warning is noise there, and only there. Its mingw-w64 build likewise reports
# impossible memcmp bounds in inlined std::vector comparisons (a set of byte strings) at -O2.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velkor_options INTERFACE -Wno-restrict)
  # At -O3 it also bounds the memcmp of an inlined comparison of two byte vectors (a std::set or
  # std::map keyed by them) by an impossible size; kept as a warning, never fatal.
  target_compile_options(velkor_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overread>)
  if(WIN32)
    target_compile_options(velkor_options INTERFACE -Wno-stringop-overread)
  endif()
endif()
if(VELKOR_WERROR)
  target_compile_options(velkor_options INTERFACE -Werror)
endif()
if(VELKOR_SANITIZE)
  target_compile_options(velkor_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(velkor_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(velkor_options INTERFACE ${PROJECT_SOURCE_DIR})

# velkor_test(NAME SOURCES... LIBS...) adds one GoogleTest program and registers its cases with
# ctest at test time (no discovery run during the build).
function(velkor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main velkor_options)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELKOR_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
