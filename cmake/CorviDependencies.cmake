# Every library comes from Debian's packages; nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# Debian's cpp-httplib is a compiled library built with TLS, zlib and Brotli
# support; its pkg-config file carries the matching defines.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# RE2 for the redaction patterns: linear-time matching on untrusted text. Its
# pkg-config flags add -pthread, which would invalidate the shared precompiled
# header; Threads::Threads already covers it, so only the library is taken.
pkg_check_modules(RE2 REQUIRED re2)
add_library(corvi_re2 INTERFACE IMPORTED)
target_include_directories(corvi_re2 INTERFACE ${RE2_INCLUDE_DIRS})
target_link_libraries(corvi_re2 INTERFACE ${RE2_LINK_LIBRARIES} Threads::Threads)
# libvips for pictures; vips-cpp brings the C library and its C++ wrapper.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(RSVG REQUIRED librsvg-2.0)
