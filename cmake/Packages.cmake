# Third-party libraries, all from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/JsonHeader.cmake)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
# Deflate for the ZIP archives the API writes.
find_package(ZLIB REQUIRED)
# Asio and Beast (header-only) for the HTTP server core.
find_package(Boost 1.81 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Activation bundles, installer payloads and side-program packages are ZIP archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libmodbus: the simulated devices and the bare polling loop of the main-road tests and benchmark.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
# The MQTT client: libmosquitto for TCP and TLS brokers, Eclipse Paho C++ (on Paho C with TLS)
# for WebSocket ones.
find_package(PahoMqttCpp REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# XML documents of MTConnect agents.
find_package(pugixml REQUIRED)
option(TV_BUILD_BENCH "Build the benchmarks in bench/" OFF)
if(TV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)
# Client libraries of the SQL destination's server dialects.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
# The screen: JPEG frames, and capture and input on an X display (MIT-SHM, XTest).
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
# The desktop sessions of logind (sd-login), where the screen helper is started.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
