# Cross-compiling with zig (scripts/cross-build drives it), for every target of a release:
# TOVREL_ZIG_TARGET is a zig target (x86_64-linux-gnu.2.17, aarch64-linux-gnu.2.17,
# aarch64-macos.11.0-none, x86_64-macos.11.0-none), ZIG (in the environment, also while
# building) names the zig binary, and TOVREL_CROSS_PREFIX holds the libraries built for
# that target. zig brings the C library's headers and stubs, libc++ and the linkers.
# TOVREL_PATH_MAPS (in the environment, also while building) lists "old=new" prefixes,
# one a line, that the compiler wrappers map away (cmake/zig-wrapper), so that builds
# from two folders give the same bytes.
set(TOVREL_ZIG_TARGET "${TOVREL_ZIG_TARGET}" CACHE STRING "the zig target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVREL_ZIG_TARGET TOVREL_CROSS_PREFIX TOVREL_NO_THREADS_CHECKED)
set(TOVREL_ZIG ON)

if(TOVREL_ZIG_TARGET MATCHES "^([a-z0-9_]+)-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11
elseif(TOVREL_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux")
  set(CMAKE_SYSTEM_NAME Linux)
else()
  message(FATAL_ERROR "TOVREL_ZIG_TARGET must be a macos or linux target of zig, not '${TOVREL_ZIG_TARGET}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
endif()

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
# The minimum system goes in the target: a bare aarch64-macos gives 11.7, and
# -mmacosx-version-min is ignored; a bare x86_64-linux-gnu, the glibc of zig's choice.
# Frame records in every function, leaves included: macOS backtrace() walks them and
# nothing else, and zig leaves them out by default. A stack protector in the tool and in
# every library, as distributions build them (zig leaves it out by default too).
set(tovrel_flags "-target ${TOVREL_ZIG_TARGET} -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer")
string(APPEND tovrel_flags " -fstack-protector-strong")
set(CMAKE_C_FLAGS_INIT "${tovrel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tovrel_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${TOVREL_ZIG_TARGET}")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Fortified C library calls in the libraries too, where zig's glibc headers offer them
  # (the tool's own build defines it: CMakeLists.txt); and a build id, a hash of the
  # binary's contents, so the release stays reproducible.
  set(CMAKE_C_FLAGS_RELEASE_INIT "-D_FORTIFY_SOURCE=2")
  set(CMAKE_CXX_FLAGS_RELEASE_INIT "-D_FORTIFY_SOURCE=2")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--build-id=sha1")
  # The tool's objects are compiled for a single-threaded libc++, and cmake/zig-link,
  # seeing this macro, links them with one: the macro zig itself defines in a
  # single-threaded C++ compile, as checked here.
  set(tovrel_no_threads _LIBCPP_HAS_NO_THREADS)
  string(APPEND CMAKE_CXX_FLAGS_INIT " -D${tovrel_no_threads}")
  if(NOT TOVREL_NO_THREADS_CHECKED)
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/single-threaded")
    file(WRITE "${probe}.cpp" "#include <cstddef>\n#ifndef ${tovrel_no_threads}\n#error\n#endif\n")
    execute_process(COMMAND "$ENV{ZIG}" build-obj -target ${TOVREL_ZIG_TARGET} -fsingle-threaded -lc -lc++
      "${probe}.cpp" "-femit-bin=${probe}.o" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      message(FATAL_ERROR "zig compiles single-threaded C++ without ${tovrel_no_threads}: its macro is to be named here")
    endif()
    set(TOVREL_NO_THREADS_CHECKED ON CACHE INTERNAL "")
  endif()
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  # No debug map naming the objects by their paths (-S; the linker's arm64 signature is
  # made after it, so it stays valid), and room after the load commands for the signature
  # a launcher's codesign adds (scripts/check-binary checks it): zig reserves none.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-S -Wl,-headerpad,0x1000")
  # -arch (CMAKE_OSX_ARCHITECTURES) beside -target fails.
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
endif()
# Archives of Mach-O objects need an archiver that can index them: zig's own LLVM one,
# for all, so the machine's LLVM, whatever its version, makes none of the bytes.
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib")

# Libraries and packages come from the prefix only, programs from the host.
if(TOVREL_CROSS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${TOVREL_CROSS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVREL_CROSS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
