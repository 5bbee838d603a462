# Shared compile settings for the project's own targets.

if(KORB_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORB_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns about atomic_thread_fence inside Asio under TSan.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# The sanitizer trees compile at -O1 (the sanitizers' own advice) with line tables only: every
# report still names file and line, and a coroutine-heavy unit compiles in about half the time
# and a third of the object size of -O2 with full debug information.
if(NOT KORB_SANITIZE STREQUAL "none")
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()

# Test code in the sanitizer trees compiles at -O0: a test unit (GoogleTest's macros, coroutine
# fixtures) takes half the time it takes at -O1, and the sanitizers check unoptimised code at
# least as closely. The code under test keeps the tree's -O1.
function(korb_test_code target)
  if(NOT KORB_SANITIZE STREQUAL "none")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# A faster linker when one is installed (mold, else lld): the tests are many executables.
include(CheckLinkerFlag)
set(KORB_LINKER "auto" CACHE STRING "linker: auto (mold, lld, else the default) | mold | lld | default")
if(KORB_LINKER STREQUAL "auto")
  foreach(_ld mold lld)
    check_linker_flag(CXX "-fuse-ld=${_ld}" KORB_HAVE_LD_${_ld})
    if(KORB_HAVE_LD_${_ld})
      add_link_options(-fuse-ld=${_ld})
      break()
    endif()
  endforeach()
elseif(NOT KORB_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${KORB_LINKER})
endif()

# Warnings as errors for our own code; third-party headers are included as system headers.
# g++ 12 at -O3 reports overlapping copies inside std::string's operator+ that cannot happen
# (-Wrestrict); the release build turns that one warning off.
function(korb_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  # g++ warns of a type of one unit's anonymous namespace used in a class of another, which in a
  # unity build's batch is every such use in every unit but the first.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(KORB_SANITIZE STREQUAL "none" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# For targets with coroutine code: g++ 12 mistakes a coroutine frame's own operator delete for a
# mismatched one.
function(korb_coroutine_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# Library of the project's own code:
#   korb_add_library(name [STATIC|SHARED|OBJECT] [EXCLUDE_FROM_ALL] SOURCES ... [LIBS ...]
#                    [PRIVATE_LIBS ...] [COROUTINES] [TEST_CODE])
# A static library unless SHARED or OBJECT is given, compiled with the project's warnings, with
# the source root as its public include directory (headers are included as "agent/log/log.hpp"),
# linked publicly against LIBS and privately against PRIVATE_LIBS. COROUTINES: it has coroutine
# code (see korb_coroutine_warnings). TEST_CODE: a test fixture or stand-in, compiled as test code
# (see korb_test_code).
function(korb_add_library name)
  cmake_parse_arguments(L "STATIC;SHARED;OBJECT;EXCLUDE_FROM_ALL;COROUTINES;TEST_CODE" ""
    "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korb_add_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  set(_type STATIC)
  if(L_SHARED)
    set(_type SHARED)
  elseif(L_OBJECT)
    set(_type OBJECT)
  endif()
  set(_exclude)
  if(L_EXCLUDE_FROM_ALL)
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} ${_type} ${_exclude} ${L_SOURCES})
  korb_target_warnings(${name})
  if(L_TEST_CODE)
    korb_test_code(${name})
  endif()
  if(L_COROUTINES)
    korb_coroutine_warnings(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
  if(L_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${L_PRIVATE_LIBS})
  endif()
endfunction()

# Test registration:
#   korb_add_test(name SOURCES ... LIBS ... [LABELS ...] [SIM] [DEFINITIONS ...] [DEPENDS ...]
#                 [COROUTINES] [RESOURCE_LOCK ...] [ALONE ...])
# SIM: the test loads the simulated SDK, whose path it gets as KORB_SIM_PATH. DEFINITIONS are
# further compile definitions, DEPENDS targets built before the test (what it runs or loads).
# COROUTINES: the test has coroutine code (see korb_coroutine_warnings). RESOURCE_LOCK names
# what the test holds alone while it runs (a fixed port), so ctest runs no other holder beside it.
# ALONE names sources compiled each on its own, outside the unity build's batches (see
# KORB_UNITY_BUILD): those whose names clash with the other sources' in one unit.
# Tests labelled `tsan` are the concurrency tests that CI also runs under ThreadSanitizer; in that
# tree each test binary carries the runtime's defaults of tests/support/tsan_options.cpp.
function(korb_add_test name)
  cmake_parse_arguments(T "SIM;COROUTINES" "" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS;RESOURCE_LOCK;ALONE" ${ARGN})
  # The ThreadSanitizer variant builds only the concurrency tests.
  if(KORB_SANITIZE STREQUAL "tsan" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_ALONE)
    set_source_files_properties(${T_ALONE} TARGET_DIRECTORY ${name}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  korb_target_warnings(${name})
  korb_test_code(${name})
  if(KORB_SANITIZE STREQUAL "tsan")
    # The runtime's defaults for the tests, which TSAN_OPTIONS overrides only flag by flag; a unit
    # of its own, outside the test's unity batches.
    set(_tsan_options "${PROJECT_SOURCE_DIR}/tests/support/tsan_options.cpp")
    target_sources(${name} PRIVATE ${_tsan_options})
    set_source_files_properties(${_tsan_options} TARGET_DIRECTORY ${name}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_SIM)
    target_compile_definitions(${name} PRIVATE KORB_SIM_PATH="$<TARGET_FILE:hvx_sdk_sim>")
    add_dependencies(${name} hvx_sdk_sim)
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_COROUTINES)
    korb_coroutine_warnings(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  add_dependencies(korb_tests ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# The allocator linked into the agent binary: one made for many threads, because on the request
# path blocks are routinely allocated on one worker thread and freed on another, which glibc's
# malloc pays for with arena-lock contention. mimalloc | jemalloc | tcmalloc | system. Sanitizer
# builds always keep the system allocator (the sanitizers replace it with their own). jemalloc
# is the default: side by side under h2load it served the most unary calls per CPU second.
set(KORB_ALLOCATOR "jemalloc" CACHE STRING "allocator linked into the agent binary")
set_property(CACHE KORB_ALLOCATOR PROPERTY STRINGS mimalloc jemalloc tcmalloc system)

# `korb_link_allocator(target)`: links the chosen allocator into the executable `target`, so
# that it replaces malloc and operator new for the whole process (nothing in the program calls
# it by name, hence --no-as-needed). The library goes in one linker argument with its state
# push and pop, so that CMake's merging of repeated link items cannot split the pair.
function(korb_link_allocator target)
  if(NOT KORB_SANITIZE STREQUAL "none" OR KORB_ALLOCATOR STREQUAL "system")
    return()
  endif()
  if(KORB_ALLOCATOR STREQUAL "mimalloc")
    set(_names mimalloc)
  elseif(KORB_ALLOCATOR STREQUAL "jemalloc")
    set(_names jemalloc)
  elseif(KORB_ALLOCATOR STREQUAL "tcmalloc")
    set(_names tcmalloc_minimal)
  else()
    message(FATAL_ERROR "unknown KORB_ALLOCATOR '${KORB_ALLOCATOR}'")
  endif()
  find_library(KORB_${KORB_ALLOCATOR}_LIBRARY NAMES ${_names} REQUIRED)
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed,${KORB_${KORB_ALLOCATOR}_LIBRARY},--pop-state")
  if(KORB_ALLOCATOR STREQUAL "jemalloc")
    # The agent's settings for jemalloc (big transient blocks go back to the kernel at once).
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/agent/jemalloc_conf.cpp")
  endif()
endfunction()
