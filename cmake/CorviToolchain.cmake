# Compiler launcher, linker and sanitizer settings shared by every target.
include(CheckLinkerFlag)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these to hit the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

check_linker_flag(CXX "-fuse-ld=mold" CORVI_HAVE_MOLD)
if(CORVI_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(CORVI_SANITIZE)
  # No vptr check: WebKit's JavaScriptCore, built without RTTI, calls the
  # standard library's inline code that the executable exports in its checked
  # form, and the check then takes JavaScriptCore's objects for broken ones.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The tests' own code (corvi_test): UndefinedBehaviorSanitizer's pointer checks
  # add little to AddressSanitizer there and cost about a third of its compile
  # time. The arithmetic, enum and bool checks stay.
  set(CORVI_TEST_SANITIZE_OPTIONS -fno-sanitize=null,alignment,object-size,pointer-overflow)
endif()

option(CORVI_TSAN "Build with ThreadSanitizer" OFF)
if(CORVI_TSAN)
  if(CORVI_SANITIZE)
    message(FATAL_ERROR "CORVI_TSAN and CORVI_SANITIZE cannot be combined: ThreadSanitizer excludes AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
