# Shared build rules: warnings, sanitizers, and the two helpers every folder uses.

set(CINNA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# g++ 12 reports -Wrestrict inside libstdc++'s own string code at -O3 (a known
# false positive of that compiler), so Release builds would stop on it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CINNA_WARNINGS -Wno-restrict)
endif()
if(CINNA_WERROR)
  list(APPEND CINNA_WARNINGS -Werror)
endif()

if(CINNA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CINNA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CINNA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CINNA_SANITIZE must be empty, address or thread")
endif()

# Debian's hardening flags (fortified calls, stack protector, read-only
# relocations bound at start...), as dpkg-buildflags gives them, for the
# release and the package.  Optimisation and debug information stay the
# build type's own.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CINNA_SANITIZE STREQUAL "")
  set(cinna_hardening_default ON)
else()
  set(cinna_hardening_default OFF)
endif()
option(CINNA_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${cinna_hardening_default})
if(CINNA_HARDENING)
  find_program(CINNA_DPKG_BUILDFLAGS dpkg-buildflags)
  if(CINNA_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${CINNA_DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-O[0-9s]?$|^-g$|^-ffile-prefix-map=")
      set(cinna_hardening_${kind} ${flags})
    endforeach()
  else()
    set(cinna_hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(cinna_hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security
        -fstack-clash-protection -fcf-protection)
    set(cinna_hardening_CFLAGS ${cinna_hardening_CXXFLAGS})
    set(cinna_hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  add_compile_options(${cinna_hardening_CPPFLAGS}
                      "$<$<COMPILE_LANGUAGE:CXX>:${cinna_hardening_CXXFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:C>:${cinna_hardening_CFLAGS}>")
  add_link_options(${cinna_hardening_LDFLAGS})
  message(STATUS "Hardening flags: ${cinna_hardening_CPPFLAGS} ${cinna_hardening_CXXFLAGS} ${cinna_hardening_LDFLAGS}")
endif()

# The sanitizers' options for every test (and every program a test starts):
# the suppressions, and stopping at the first report.
# Starts a test program in a fresh home of its own, removed after the run.
set(CINNA_FRESH_HOME ${PROJECT_SOURCE_DIR}/tests/support/fresh_home.sh)

set(CINNA_SANITIZER_ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# cinna_library(<target> [DEPS <targets...>])
# Builds every .cpp of the calling folder (not its subfolders) into a static
# library.  Headers are included from the repository root: "foundation/string.h".
function(cinna_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${CINNA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# cinna_tests([LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>])
# One test executable per *_test.cpp of the calling folder, each one ctest
# entry named <folder>.<file>.  Each run of a test gets a fresh private HOME,
# XDG_CONFIG_HOME and XDG_RUNTIME_DIR (tests/support/fresh_home.sh), so it
# never touches the user's settings nor sees an earlier run's, and Qt's
# offscreen platform.
function(cinna_tests)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${src})
    target_compile_options(${exe} PRIVATE ${CINNA_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    add_test(NAME ${rel}.${name} COMMAND ${CINNA_FRESH_HOME} $<TARGET_FILE:${exe}>)
    set_tests_properties(${rel}.${name} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS "${ARG_LABELS}"
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CINNA_TEST=1;CINNA_SOURCE_DIR=${PROJECT_SOURCE_DIR};CINNA_BINARY_DIR=${CMAKE_BINARY_DIR};${CINNA_SANITIZER_ENV}")
  endforeach()
endfunction()

# cinna_heap_checked_tests(<test names...>)
# Runs the named tests (and the programs they start) with glibc's checking
# allocator, which aborts at the first heap block found damaged: FFmpeg and
# the other libraries are not built for AddressSanitizer, so a write past a
# buffer inside them shows only there (or under valgrind).  On Debian 12's
# glibc MALLOC_CHECK_ does nothing without the library preloaded.  Not in
# sanitizer builds, whose allocator replaces glibc's.
function(cinna_heap_checked_tests)
  if(CINNA_SANITIZE)
    return()
  endif()
  find_library(CINNA_MALLOC_DEBUG NAMES libc_malloc_debug.so.0)
  if(NOT CINNA_MALLOC_DEBUG)
    message(FATAL_ERROR "libc_malloc_debug.so.0 (glibc) is missing")
  endif()
  foreach(test ${ARGN})
    if(TEST ${test})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=${CINNA_MALLOC_DEBUG}" "MALLOC_CHECK_=3")
    endif()
  endforeach()
endfunction()

# System libraries, found once for every folder.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libavfilter libavutil libswscale libswresample)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)
find_library(XVIDCORE_LIBRARY xvidcore REQUIRED)
