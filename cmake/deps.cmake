# Every outside library comes from the system (Debian packages installed by scripts/setup).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)  # Asio and Beast, headers only
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
if(WIN32)
  # The Windows build's prefix has no zbar: the tests that read QR images back stay on Linux.
  # The desktop libraries below are Linux's; app/platform/windows/ uses the system's own.
  pkg_check_modules(ZBAR IMPORTED_TARGET zbar)
else()
  pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)  # tests read the QR images back
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
  # The window's web view, and what the loading screen draws with on its own X connection.
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SPLASH IMPORTED_TARGET x11 pangocairo)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
endif()
if(VELKOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
