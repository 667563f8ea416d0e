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

# corvi_test(<name> SOURCES ... DEPS ... LABELS ...): one GoogleTest binary, its
# cases registered with CTest under the given labels.
function(corvi_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM corvi_test_pch)
  target_compile_options(${name} PRIVATE ${CORVI_TEST_SANITIZE_OPTIONS})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()

# corvi_gui_test(<name> PROGRAM <target> SOURCES ... DEPS ...): a real-window test
# binary (label gui) driving <target> through support/gui_app.h.
function(corvi_gui_test name)
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;DEPS" ${ARGN})
  corvi_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS gui)
  add_dependencies(${name} ${ARG_PROGRAM})
  target_compile_definitions(${name} PRIVATE
    CORVI_GUI_PROGRAM="$<TARGET_FILE:${ARG_PROGRAM}>"
    CORVI_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output"
    CORVI_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
endfunction()

include(GoogleTest)
