# Cross-builds the Windows x86-64 console program with Debian's mingw-w64
# (posix threads) and runs what it builds under Wine.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DVESK_WINDOWS_DEPS="$(scripts/windows-deps | paste -sd';')"
#
# VESK_WINDOWS_DEPS lists the install prefixes of the cross-built libraries
# (scripts/windows-deps prints them); they are searched after the mingw
# sysroot, and nothing from the Linux host is ever found.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLET}-windres)

set(VESK_WINDOWS_DEPS "" CACHE STRING "install prefixes of the cross-built libraries (scripts/windows-deps)")
set(VESK_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "the Wine prefix the build's programs run in")
# try_compile projects read this file again in their own folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_DEPS VESK_WINEPREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLET} ${VESK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A library built without CMake (curl, libpq) carries a package file naming
# the Windows libraries its static archive needs; CMake's own find modules
# would not know them.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)

# pkg-config reads only the Windows libraries' .pc files, never the host's.
set(_vesk_pc_dirs /usr/${VESK_MINGW_TRIPLET}/lib/pkgconfig)
foreach(_vesk_prefix IN LISTS VESK_WINDOWS_DEPS)
  list(APPEND _vesk_pc_dirs ${_vesk_prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _vesk_pc_dirs "${_vesk_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_vesk_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: the static archives are chosen over import
# libraries (libz.dll.a sits beside libz.a in the sysroot), and libstdc++,
# libgcc and winpthread are linked in rather than shipped as DLLs.
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "")
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--stack,8388608")

# Windows 10 is the oldest target (Boost.Asio reads _WIN32_WINNT); mingw's
# localtime_r and gmtime_r need _POSIX_THREAD_SAFE_FUNCTIONS.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS")
# Winsock, for every program that links a target using it.
set(VESK_WINSOCK_LIBRARIES ws2_32 mswsock)

# Tests and build steps run the .exe through Wine in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${VESK_WINEPREFIX}")
