# A manual page for installing (kavrix_install_man_page):
#   cmake -DMODE=gzip|text -DIN=page.1 -DOUT=<file> [-DGROFF=groff] -P ManPage.cmake
# gzip: compressed with no name or time stamp in it, so a rebuild gives the
# same bytes. text: rendered by groff as plain UTF-8 (no overstrike, no
# colour), with CR LF line ends for Windows.
cmake_minimum_required(VERSION 3.25)
if(MODE STREQUAL "gzip")
  execute_process(COMMAND gzip -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
elseif(MODE STREQUAL "text")
  execute_process(COMMAND "${GROFF}" -man -Tutf8 -P-c -P-b -P-u "${IN}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${OUT}" "${text}")
  endif()
else()
  message(FATAL_ERROR "MODE is gzip or text, not '${MODE}'")
endif()
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "could not prepare ${IN} (${rc}) ${err}")
endif()
