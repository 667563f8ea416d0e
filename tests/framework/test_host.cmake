# corvi-test-host (see test_host.cpp) and the fixture page table it shows;
# included by tests/framework and, when the tests are not built, by the
# desktop benchmarks.
set(test_host_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS ${test_host_dir}/fixtures/dist/*)
corvi_embed_assets(corvi_fixture_assets
  DIST ${test_host_dir}/fixtures/dist
  FUNCTION framework_test::fixture_assets
  HASH_SCRIPTS ${PROJECT_SOURCE_DIR}/src/framework/page/bridge.js ${PROJECT_SOURCE_DIR}/src/framework/page/drag_regions.js
  DEPENDS ${fixture_files})

add_executable(corvi-test-host ${test_host_dir}/test_host.cpp)
target_link_libraries(corvi-test-host PRIVATE corvi_framework corvi_fixture_assets corvi_shell)
target_include_directories(corvi-test-host PRIVATE ${PROJECT_SOURCE_DIR}/tests)
corvi_link_resources(corvi-test-host)
