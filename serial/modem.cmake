# The modem dialogue: modem strings, reply reader, answering and dialling.
korvex_library(korvex_modem
  SOURCES modem_settings.cc connect_table.cc modem_strings.cc modem_reply.cc
          modem_free_poll.cc modem_dialogue.cc
  DEPS korvex_serial korvex_common)

korvex_test(modem_test
  SOURCES connect_table_test.cc modem_strings_test.cc modem_reply_test.cc
          modem_free_poll_test.cc modem_settings_test.cc modem_dialogue_test.cc
          modem_end_to_end_test.cc
  DEPS korvex_modem)

korvex_fuzz(modem_reply_fuzz SOURCE modem_reply_fuzz.cc DEPS korvex_modem)
