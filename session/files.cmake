# Session file handling: the transfer host of the protocol engines, inbound
# names and decisions, write-behind receiving, session lists and limits.
korvex_library(korvex_session_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inbound_names.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/session_file_io.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/session_files.cc
  DEPS korvex_protocols korvex_platform korvex_common)

korvex_test(session_files_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inbound_names_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/session_files_test.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/session_files_zmodem_test.cc
  DEPS korvex_session_files korvex_protocols_testing)
