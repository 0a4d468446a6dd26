# System libraries, all from Debian packages (see scripts/deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system context)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)  # headers only: the library is loaded on first use
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)  # sd_notify
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)  # argon2id password hashes

# gcc's libbacktrace (libgcc-12-dev): symbolised stack traces of caught faults.
find_library(BACKTRACE_LIB backtrace PATHS /usr/lib/gcc/x86_64-linux-gnu/12 REQUIRED)

set(SYSTEM_LIBS
  Threads::Threads Boost::system Boost::context ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::YAMLCPP PkgConfig::MARIADB PkgConfig::HIREDIS PkgConfig::RABBITMQ
  PkgConfig::LIBARCHIVE PkgConfig::PROFILER PkgConfig::SYSTEMD PkgConfig::SODIUM ${BACKTRACE_LIB} ${CMAKE_DL_LIBS})
