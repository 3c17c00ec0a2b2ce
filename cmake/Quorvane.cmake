# Build helpers shared by every module folder.

# Options every target of ours compiles with.
add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra)
target_compile_definitions(qv_options INTERFACE QV_VERSION="${QV_VERSION}")
target_include_directories(qv_options INTERFACE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(qv_options INTERFACE Threads::Threads)
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  # Coverage for libFuzzer in every library; any sanitizer report is fatal.
  # clang 14 cannot emit the function-type check's prologue data for C++20
  # coroutines ("Cannot represent a difference across sections"), so that one
  # check is left out.
  target_compile_options(qv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY QV_MODULES "")

# qv_module(<name> [HEAVY] [EXCLUDE file...] [DEPS target...])
# Builds every .cpp below the current folder (recursively) into the static
# library qv_<name>. HEAVY puts its compiles in the small job pool.
function(qv_module name)
  cmake_parse_arguments(M "HEAVY" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(qv_${name} STATIC ${srcs})
    target_link_libraries(qv_${name} PUBLIC qv_options ${M_DEPS})
    if(M_HEAVY)
      set_property(TARGET qv_${name} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  else()
    add_library(qv_${name} INTERFACE)
    target_link_libraries(qv_${name} INTERFACE qv_options ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_MODULES qv_${name})
endfunction()

# Links the counting allocator's object (always linked, so its global
# operator new/delete and malloc family replace the defaults) into a target.
function(qv_link_allocator target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:qv_alloc>)
  target_link_libraries(${target} PRIVATE mimalloc)
endfunction()

# The executable links all modules; order does not matter to CMake.
function(qv_link_app target)
  get_property(mods GLOBAL PROPERTY QV_MODULES)
  target_link_libraries(${target} PRIVATE qv_options ${mods})
  qv_link_allocator(${target})
endfunction()

# qv_test(<name> [DEPS target...]) builds every .cpp in the current folder into
# one GoogleTest binary whose tests CTest lists when it runs.
include(GoogleTest)
function(qv_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE qv_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Fakes that tests of several modules share (tests/support).
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  qv_link_allocator(${name})
  # The source tree and the product binary, for tests that read fixtures or
  # run the real executable.
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_BINARY_PATH="$<TARGET_FILE:quorvane-headless>"
    QV_REAPER_PATH="$<TARGET_FILE:quorvane-tab-reaper>")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QV_BINARY=$<TARGET_FILE:quorvane-headless>")
endfunction()
