# Cross-compiling for macOS from Linux with zig (scripts/build-macos drives it):
# TOVREL_MACOS_ARCH is arm64 or x86_64, ZIG (in the environment, also while building)
# names the zig binary, and TOVREL_MACOS_PREFIX holds the libraries built for that
# architecture. zig brings the macOS C headers, libc++ and a Mach-O linker.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11
set(TOVREL_MACOS_ARCH "${TOVREL_MACOS_ARCH}" CACHE STRING "arm64 or x86_64")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVREL_MACOS_ARCH TOVREL_MACOS_PREFIX)
if(TOVREL_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(tovrel_zig_target aarch64-macos.11.0-none)
elseif(TOVREL_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(tovrel_zig_target x86_64-macos.11.0-none)
else()
  message(FATAL_ERROR "TOVREL_MACOS_ARCH must be arm64 or x86_64, not '${TOVREL_MACOS_ARCH}'")
endif()

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
# The minimum version goes in the triple: a bare aarch64-macos gives 11.7, and
# -mmacosx-version-min is ignored. -arch (CMAKE_OSX_ARCHITECTURES) beside it fails.
# Frame records in every function, leaves included: macOS backtrace() walks them and
# nothing else, and zig leaves them out by default, so a stack trace would show no frame
# of the tool. The libraries are built with the same flags.
set(tovrel_frame_flags "-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer")
set(CMAKE_C_FLAGS_INIT "-target ${tovrel_zig_target} ${tovrel_frame_flags}")
set(CMAKE_CXX_FLAGS_INIT "-target ${tovrel_zig_target} ${tovrel_frame_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${tovrel_zig_target}")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
# Archives of Mach-O objects need an archiver that can index them: LLVM's.
find_program(CMAKE_AR NAMES llvm-ar-16 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-16 llvm-ranlib REQUIRED)

# Libraries and packages come from the prefix only, programs from the host.
if(TOVREL_MACOS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${TOVREL_MACOS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVREL_MACOS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
