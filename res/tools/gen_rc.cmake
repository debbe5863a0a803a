# Turns the text catalogue (res/strings.json) and the resource script
# template (res/windows/kavrix-update.rc.in) into the Windows program's
# resource script. Run as a build step:
#   cmake -DIN=res/strings.json -DTEMPLATE=res/windows/kavrix-update.rc.in
#         -DRES_DIR=res -DOUT=kavrix-update.rc -P gen_rc.cmake
# The template holds the dialogs, images, icon and manifest; this script
# fills in @KAVRIX_STRINGTABLE@ (every text of every language, at base +
# offset) and @KAVRIX_RES_DIR@ (where the images live). The script is UTF-8
# and must be compiled with windres -c 65001.
cmake_minimum_required(VERSION 3.25)

foreach(_var IN ITEMS IN TEMPLATE RES_DIR OUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "gen_rc: pass -DIN, -DTEMPLATE, -DRES_DIR and -DOUT")
  endif()
endforeach()
file(READ "${IN}" _json)

# A resource-compiler string literal: quotes are doubled, control
# characters become escapes.
function(_rc_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(_catalogue_script gen_rc)
include(${CMAKE_CURRENT_LIST_DIR}/catalogue_reader.cmake)

string(JSON _count LENGTH "${_json}" texts)
math(EXPR _last_index "${_count} - 1")

set(_rows "")
set(_rowcount 0)
foreach(_lang zh en ja)
  string(JSON _base GET "${_json}" bases ${_lang})
  foreach(_i RANGE 0 ${_last_index})
    string(JSON _off GET "${_json}" texts ${_i} offset)
    _entry_text(${_i} ${_lang} _text _found)
    if(_found)
      math(EXPR _id "${_base} + ${_off}")
      _rc_literal("${_text}" _lit)
      string(APPEND _rows "    ${_id}, ${_lit}\n")
      math(EXPR _rowcount "${_rowcount} + 1")
    endif()
  endforeach()
endforeach()

set(KAVRIX_STRINGTABLE "// ${_rowcount} texts\nSTRINGTABLE\nBEGIN\n${_rows}END")
cmake_path(ABSOLUTE_PATH RES_DIR NORMALIZE OUTPUT_VARIABLE KAVRIX_RES_DIR)
string(REGEX REPLACE "/$" "" KAVRIX_RES_DIR "${KAVRIX_RES_DIR}")
file(READ "${TEMPLATE}" _template)
string(CONFIGURE "${_template}" _script @ONLY)
file(WRITE "${OUT}.tmp" "${_script}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
