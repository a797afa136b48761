# Cross build for Windows x64 with Debian's mingw-w64 (POSIX thread model), e.g.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQOR_LAUNCHER=OFF -DQOR_TESTS=OFF
# Libraries that Debian does not package for mingw (liblzma, libzstd, fmt headers) come from the prefix that
# scripts/install.d/50-mingw-libs.sh fills: QOR_MINGW_PREFIX, default build-win-deps/ in the source tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qor_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qor_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qor_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_qor_host}-windres)
set(CMAKE_AR ${_qor_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_qor_host}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{QOR_MINGW_PREFIX})
  set(QOR_MINGW_PREFIX "$ENV{QOR_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built Windows libraries")
else()
  get_filename_component(_qor_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(QOR_MINGW_PREFIX "${_qor_root}/build-win-deps" CACHE PATH "Prefix of the cross-built Windows libraries")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_qor_host} ${QOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the executable must run with nothing but the system's DLLs beside it (Debian's mingw
# zlib ships an import library too).
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config must see the Windows libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${QOR_MINGW_PREFIX}/lib/pkgconfig:/usr/${_qor_host}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 APIs (GetActiveProcessorCount, LCMapStringEx) and a self-contained executable: libgcc, libstdc++
# and winpthread are linked in. Threads get the 8 MiB stack they have on Linux, not Windows' 1 MiB default.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--stack,8388608")

# The tests run on the build machine against the Linux build, and with the Windows tool through Wine
# (scripts/tests.d/50-windows.sh); the launcher is not cross-built.
set(QOR_TESTS OFF CACHE BOOL "Build the tests")
set(QOR_LAUNCHER OFF CACHE BOOL "Build the launcher")

# Programs built here cannot run on the build machine except through Wine.
find_program(QOR_WINE NAMES wine64 wine)
if(QOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QOR_WINE})
endif()
