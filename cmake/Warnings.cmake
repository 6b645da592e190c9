# Project-wide compile flags, applied per target so third-party code keeps its own.
# UNINSTRUMENTED: no sanitizer, for code loaded into a program that is not built with one (the
# sanitizers' runtime must come first in the process, and Node.js does not carry it).
function(vellumo_target_flags target)
  cmake_parse_arguments(PARSE_ARGV 1 FLAGS "UNINSTRUMENTED" "" "")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wno-missing-field-initializers -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  if(VELLUMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(FLAGS_UNINSTRUMENTED)
    return()
  endif()
  if(VELLUMO_FUZZ)
    # Coverage for libFuzzer in every part of ours; the fuzz targets add the fuzzer's main.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(VELLUMO_SANITIZE)
    # Any report fails the run: UBSan stops at its first finding as ASan does. GCC's
    # maybe-uninitialized analysis gives false alarms on the instrumented code (std::optional
    # of a string moved into a std::function), so that one warning is off here only.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# A GoogleTest executable registered with CTest, one CTest test per test case.
function(vellumo_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  vellumo_target_flags(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${ARG_PROPERTIES})
endfunction()
