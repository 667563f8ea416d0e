# corvi_library(<folder> SOURCES ... DEPS ...): the static library of one src/ folder,
# named corvi_<folder>, with src/ on its include path.
function(corvi_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target corvi_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${target} REUSE_FROM corvi_pch)
endfunction()

# The outbound guard every test process runs with (tests/CMakeLists.txt).
set(CORVI_TEST_PRELOAD LD_PRELOAD=${CMAKE_BINARY_DIR}/tests/liboutbound_guard.so)

# corvi_test(<name> SOURCES ... DEPS ... LABELS ... SLOW ...): one GoogleTest
# binary, its cases registered with CTest under the given labels. SLOW names
# the cases (GoogleTest filter patterns) that take over 5 s on an idle
# machine; their label gets `-slow` added (one label: the discovery script
# cannot carry a list), which `ctest -L slow` and `-L`/`-LE` with the binary's
# label both match, as they take regular expressions. PROCESSORS is how many
# cores a case keeps busy, so CTest runs fewer of them at once. A case has
# 300 s before CTest ends it, a slow one 900 s (a race hunt of 10,000 rounds
# has taken 260 s on two busy cores): limits in the tests end a hung wait long
# before.
function(corvi_test name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "SOURCES;DEPS;LABELS;SLOW" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM corvi_test_pch)
  target_compile_options(${name} PRIVATE ${CORVI_TEST_SANITIZE_OPTIONS})
  add_dependencies(${name} corvi_outbound_guard)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  set(properties TIMEOUT 300 PROCESSORS ${ARG_PROCESSORS} ENVIRONMENT ${CORVI_TEST_PRELOAD})
  # Listing a binary's cases before the run: on a busy machine a sanitizer
  # binary can take longer than the default 5 s just to start.
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(ARG_SLOW)
    list(JOIN ARG_SLOW ":" slow)
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${slow}"
                         PROPERTIES LABELS "${ARG_LABELS}" ${properties})
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "${slow}"
                         PROPERTIES LABELS "${ARG_LABELS}-slow" ${properties} TIMEOUT 900)
  else()
    gtest_discover_tests(${name} ${discovery} PROPERTIES LABELS "${ARG_LABELS}" ${properties})
  endif()
endfunction()

# corvi_gui_test(<name> PROGRAM <target> SOURCES ... DEPS ...): a real-window test
# binary (label gui) driving <target> through support/gui_app.h.
function(corvi_gui_test name)
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;DEPS" ${ARGN})
  # Every real window takes seconds to open, and keeps the program, WebKit's
  # web and network processes and the driver busy.
  corvi_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS gui-slow PROCESSORS 4)
  add_dependencies(${name} ${ARG_PROGRAM})
  target_compile_definitions(${name} PRIVATE
    CORVI_GUI_PROGRAM="$<TARGET_FILE:${ARG_PROGRAM}>"
    CORVI_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output"
    CORVI_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
endfunction()

include(GoogleTest)
