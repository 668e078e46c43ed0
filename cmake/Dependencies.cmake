find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(date REQUIRED)        # date::date-tz, reads the OS tz database
find_package(muparser REQUIRED)    # muparser::muparser
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)   # minisign signatures of updates

set(MORROWDESK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
# ./test.sh (and so CI) turns warnings into errors; a local build only reports them.
option(MORROWDESK_WERROR "Treat compiler warnings in our own code as errors" OFF)
if(MORROWDESK_WERROR)
  list(APPEND MORROWDESK_WARNINGS -Werror)
endif()

# Boost.Asio/Beast as one interface target: header-only, with the workaround that Boost 1.74
# needs <utility> before its headers on g++ 12.
add_library(md_boost INTERFACE)
target_link_libraries(md_boost INTERFACE Boost::boost Threads::Threads)
target_compile_definitions(md_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_compile_options(md_boost INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-include utility>)
