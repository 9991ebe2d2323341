# Build conventions shared by every directory.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Our own code must be warning-free; CI turns warnings into errors
# (KS_WERROR). Generated code gets flags of its own.
add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Locks and what they guard are annotated (ptlib/threadsafety.h): a
  # violation of those annotations fails the build.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-psabi)
  # g++ 12 wrongly reports overlapping copies in "text" + std::string&& when
  # it optimises (its bug 105329, mended in g++ 13).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-restrict)
  endif()
endif()
if(KS_WERROR)
  add_compile_options(-Werror)
endif()

if(KS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KS_FUZZ)
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A shared library links every library whose symbols it uses: one that
# leaves a symbol undefined fails to link, rather than a program that links
# it without the library defining that symbol (which the default linker
# drops when the program itself needs nothing from it). clang links its
# sanitizer runtimes into programs only, so its sanitizer trees leave those
# symbols undefined in every library and cannot take the check.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (KS_SANITIZE OR KS_TSAN OR KS_FUZZ)))
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:--no-undefined>")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# ks_library(<name> [SHARED|OBJECT|STATIC] DIRS <source dirs> INCLUDE <public include dirs> LINK <libs>)
# Sources are every *.cxx/*.cpp/*.c in the given directories (not below them).
function(ks_library name)
  cmake_parse_arguments(A "SHARED;STATIC;OBJECT" "" "DIRS;INCLUDE;LINK;SOURCES" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cxx ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no sources found in ${A_DIRS}")
  endif()
  set(kind SHARED)
  if(A_STATIC)
    set(kind STATIC)
  elseif(A_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_LINK} Threads::Threads)
endfunction()

# The sanitizer options of the test and benchmark programs' own sources,
# which only drive the libraries: under AddressSanitizer they leave out the
# three undefined-behaviour checks that cost most to compile (vptr,
# alignment, null), which the libraries keep; under ThreadSanitizer they are
# not optimised (the libraries are). Each roughly halves a test source's
# compile time, most of a sanitizer build's. In both sanitizer trees they
# carry no debug information either: GoogleTest names a failed check's file
# and line from its macros, and a sanitizer report still names file and line
# in the libraries, which keep their line tables.
function(ks_harness_compile_options name)
  if(KS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fno-sanitize=vptr,alignment,null)
  endif()
  if(KS_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(KS_SANITIZE OR KS_TSAN)
    target_compile_options(${name} PRIVATE -g0)
  endif()
endfunction()

# The compile options of the test programs' own sources; a precompiled
# header is used only by sources compiled with the options it was made with.
function(ks_test_compile_options name)
  # Some libraries the tests link ask for -pthread (it defines _REENTRANT,
  # which the C library no longer needs); every test source gets it so that
  # all of them match the precompiled header.
  target_compile_options(${name} PRIVATE -pthread)
  ks_harness_compile_options(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The precompiled header records no file times, so one restored from the
    # compiler cache is still accepted.
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    # Tests take recursive locks twice and release locks on other threads on
    # purpose, which the analysis cannot express.
    target_compile_options(${name} PRIVATE -Wno-thread-safety-analysis)
  endif()
endfunction()

set(KS_TEST_UNITY_BATCH 16 CACHE STRING "Most test sources of one program compiled as one unit (1: each alone)")

# ks_tests(<name> DIRS <dirs> LINK <libs> [TIMEOUT <s>] [PROCESSORS <n>]): one GoogleTest
# program from the *.cxx in DIRS; every test runs in its own process, so singletons start
# fresh for each. PROCESSORS counts each test as that many of CTest's parallel jobs (for
# tests that run several programs side by side).
function(ks_tests name)
  if(NOT KS_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS" "DIRS;LINK;SOURCES" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cxx ${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "${name}: no test sources found in ${A_DIRS}")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  ks_test_compile_options(${name})
  # Every test program reuses one precompiled header (GoogleTest and common
  # standard headers), made once by ks_testpch with the same options.
  if(NOT TARGET ks_testpch)
    add_executable(ks_testpch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/pch/testPrecompiled.cxx)
    target_link_libraries(ks_testpch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    ks_test_compile_options(ks_testpch)
    target_precompile_headers(ks_testpch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/pch/testPrecompiled.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM ks_testpch)
  # A test program's sources are compiled together, up to
  # KS_TEST_UNITY_BATCH of them in one unit: they share most of what they
  # compile (the library headers and the templates they instantiate, under
  # sanitizers most of a source's cost), which is then compiled once per
  # unit rather than once per source. So two sources of one program may not
  # both define a helper of the same name, even in an anonymous namespace,
  # and a macro a source defines is undefined again at its end.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${KS_TEST_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns of a test class whose fixture is in an anonymous namespace
    # once the fixture no longer sits in the unit's main file.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # Tests find the source folder through testsupport/sourceFolder.h (the
  # tree's own unless KS_SOURCE_DIR names another) and the build tree from
  # their own path, so a test program runs alike under CTest and by hand.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS})
endfunction()

# ks_bench(<name> SOURCES <files> LINK <libs>): a Google Benchmark program (built, not run by CI).
function(ks_bench name)
  if(NOT KS_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} benchmark::benchmark Threads::Threads)
  ks_harness_compile_options(${name})
endfunction()

# ks_fuzz(<name> SOURCES <files> LINK <libs>): a libFuzzer target, built only with clang and KS_FUZZ.
# The fuzz corpus lives in fuzz/corpus/<name>.
function(ks_fuzz name)
  if(NOT KS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KS_FUZZ_TARGETS ${name})
endfunction()
