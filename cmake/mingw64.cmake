# Toolchain: Windows x64 with Debian's mingw-w64 cross-compiler (posix thread model), against the
# static libraries scripts/setup-windows builds into VELKOR_WINDOWS_PREFIX. Test programs run
# under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR /usr/bin/${_host}-ar)
set(CMAKE_RANLIB /usr/bin/${_host}-ranlib)

if(NOT DEFINED VELKOR_WINDOWS_PREFIX)
  set(VELKOR_WINDOWS_PREFIX "$ENV{VELKOR_WINDOWS_PREFIX}")
endif()
if(NOT VELKOR_WINDOWS_PREFIX)
  message(FATAL_ERROR "VELKOR_WINDOWS_PREFIX is not set: run scripts/setup-windows, which prints it")
endif()
# Kept for try_compile projects, which see only the variables listed here.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${VELKOR_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${VELKOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # protoc and the other build tools are the host's
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the program supports; Asio and the SDK headers read this.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -lole32 -lshell32 -luuid")
set(OPENSSL_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

set(ENV{PKG_CONFIG_LIBDIR} "${VELKOR_WINDOWS_PREFIX}/lib/pkgconfig:${VELKOR_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
