# Shared compile settings, carried by INTERFACE targets rather than global flags.

# The processing library, the platform stand-ins and the plug-in with their
# suites, nothing that needs more than the C++ standard library: for the cross
# build (scripts/check-aarch64.sh) and the portable build (scripts/check-portable.sh).
option(TAVIO_PROCESSING_ONLY "Build only the processing library, the plug-in and their test suites" OFF)
set(TAVIO_PROCESSING_LAYERS KVFilters platform KorvaneUSBAudioPlugin)

# Warnings for our own code.
add_library(tavio_warnings INTERFACE)
target_compile_options(tavio_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Woverloaded-virtual
  # Float-to-double promotion matters in the processing code; test and tool
  # arithmetic runs in double on purpose and sets TAVIO_DOUBLE_MATH.
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TAVIO_DOUBLE_MATH>>>:-Wdouble-promotion>
  $<$<BOOL:${TAVIO_WERROR}>:-Werror>)

# The processing results depend on evaluation order and precision: no contraction
# into fused multiply-adds, no value-changing math optimisations. PUBLIC users
# (tests, tools) inline the same headers, so they get the same flags.
add_library(tavio_exact_fp INTERFACE)
target_compile_options(tavio_exact_fp INTERFACE -ffp-contract=off -fno-fast-math)

# Sanitizers, applied to every target of a sanitizer build: TAVIO_SANITIZE=ON
# (or address) for address and undefined behaviour, TAVIO_SANITIZE=thread for
# data races.
if(TAVIO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TAVIO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer targets (tests/fuzz), clang only: everything is built with coverage
# instrumentation and the address and undefined-behaviour sanitizers.
option(TAVIO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(TAVIO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVIO_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavio_add_test_suite(NAME SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable, discovered by CTest.
function(tavio_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavio_test_common GTest::gtest GTest::gmock GTest::gtest_main tavio_warnings)
  set_target_properties(${name} PROPERTIES TAVIO_DOUBLE_MATH ON)
  if(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
