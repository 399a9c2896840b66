# The tests built for Windows. GoogleTest is built here from Debian's
# sources (googletest), since no Windows build of it is packaged.
set(ZELVORN_GTEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built with the cross-compiler")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZELVORN_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)

add_executable(zelvorn_windows_tests
  crash_sweep_test.cc
  support/faulty_file_ops.cc
  windows/faulty_map.cc
  windows/memory_stream.cc
  support/print_status.cc
  support/table_files.cc
  crc32c_test.cc
  dialect_model_test.cc
  memo_blocks_test.cc
  memo_field_text_test.cc
  sim_durability_test.cc
  support/sim_file_system.cc
  support/sim_file_system_map.cc
  support/sim_file_system_meta.cc
  support/sim_file_system_state.cc
  sim_file_system_test.cc
  support/sim_sweep.cc
  sim_sweep_test.cc
)
target_link_libraries(zelvorn_windows_tests PRIVATE zelvorn_test_support
                      gtest_main)
target_compile_definitions(zelvorn_windows_tests PRIVATE
  ZELVORN_VERSION="${PROJECT_VERSION}")

# A program of Windows' own that holds a file open while a test runs.
add_executable(hold_open windows/hold_open.cc)
