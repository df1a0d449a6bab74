# Every library the server uses, found once here as imported targets so that
# each subsystem only links what it needs.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)

# Debian's mbedTLS 2.28 ships no pkg-config file.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(mbedtls_all INTERFACE)
target_include_directories(mbedtls_all SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(mbedtls_all INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc html xml adv core base)
add_library(wxwidgets_all INTERFACE)
target_include_directories(wxwidgets_all SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(wxwidgets_all INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(wxwidgets_all INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(wxwidgets_all INTERFACE ${wxWidgets_LIBRARIES})

find_package(GTest REQUIRED)
