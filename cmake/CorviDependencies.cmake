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

# A pkg-config package as the target PkgConfig::<NAME>. Its -pthread flag is
# dropped: it would keep the shared precompiled headers from being used, and
# Threads::Threads brings the threads anyway.
macro(corvi_pkg_package name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
  get_target_property(corvi_pkg_options PkgConfig::${name} INTERFACE_COMPILE_OPTIONS)
  if(corvi_pkg_options)
    list(REMOVE_ITEM corvi_pkg_options -pthread)
    set_property(TARGET PkgConfig::${name} PROPERTY INTERFACE_COMPILE_OPTIONS "${corvi_pkg_options}")
  endif()
endmacro()

# Debian's cpp-httplib is a compiled library built with TLS, zlib and Brotli
# support; its pkg-config file carries the matching defines.
corvi_pkg_package(HTTPLIB cpp-httplib)
corvi_pkg_package(LIBARCHIVE libarchive)
corvi_pkg_package(BROTLI libbrotlidec libbrotlienc)
corvi_pkg_package(SODIUM libsodium)
corvi_pkg_package(LIBSECRET libsecret-1)
# The desktop session's toolkit and web view.
corvi_pkg_package(GTK3 gtk+-3.0)
corvi_pkg_package(WEBKITGTK webkit2gtk-4.1)
corvi_pkg_package(KEYBINDER keybinder-3.0)
corvi_pkg_package(GDK_PIXBUF gdk-pixbuf-2.0)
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
