# Turns the text catalogue (res/strings.json) into the C++ table that
# text/catalogue.cpp includes. Run as a build step:
#   cmake -DIN=res/strings.json -DOUT=catalogue_table.inc -P gen_catalogue.cmake
# The table holds one {id, text} row per existing entry, sorted by id, with
# every text as a UTF-8 literal; each named offset is checked against lang.h.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "gen_catalogue: pass -DIN=<strings.json> -DOUT=<table.inc>")
endif()
file(READ "${IN}" _json)

# A C++ string literal of a decoded text.
function(_cxx_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(_catalogue_script gen_catalogue)
include(${CMAKE_CURRENT_LIST_DIR}/catalogue_reader.cmake)

string(JSON _count LENGTH "${_json}" texts)
math(EXPR _last_index "${_count} - 1")

# Offsets, their entry indices and the named offsets.
set(_offsets "")
set(_asserts "")
foreach(_i RANGE 0 ${_last_index})
  string(JSON _off GET "${_json}" texts ${_i} offset)
  if(NOT _off MATCHES "^[0-9]+$")
    message(FATAL_ERROR "gen_catalogue: texts[${_i}].offset is not a number")
  endif()
  if(_off IN_LIST _offsets)
    message(FATAL_ERROR "gen_catalogue: offset ${_off} appears twice")
  endif()
  list(APPEND _offsets ${_off})
  set(_index_of_${_off} ${_i})
  string(JSON _name ERROR_VARIABLE _err GET "${_json}" texts ${_i} name)
  if(NOT _err)
    if(NOT _name MATCHES "^IDS_[A-Z0-9_]+$")
      message(FATAL_ERROR "gen_catalogue: texts[${_i}].name '${_name}' is not an IDS_ name")
    endif()
    string(APPEND _asserts "static_assert(${_name} == ${_off}, \"${_name} differs between lang.h and strings.json\");\n")
  endif()
endforeach()
list(SORT _offsets COMPARE NATURAL)

set(_base_name_zh LANG_BASE_CHINESE)
set(_base_name_en LANG_BASE_ENGLISH)
set(_base_name_ja LANG_BASE_JAPANESE)
set(_rows "")
set(_rowcount 0)
foreach(_lang zh en ja)
  string(JSON _base GET "${_json}" bases ${_lang})
  string(APPEND _asserts "static_assert(${_base_name_${_lang}} == ${_base}, \"the ${_lang} base differs between lang.h and strings.json\");\n")
  foreach(_off IN LISTS _offsets)
    _entry_text(${_index_of_${_off}} ${_lang} _text _found)
    if(_found)
      math(EXPR _id "${_base} + ${_off}")
      _cxx_literal("${_text}" _lit)
      string(APPEND _rows "    {${_id}, ${_lit}},\n")
      math(EXPR _rowcount "${_rowcount} + 1")
    endif()
  endforeach()
endforeach()

file(WRITE "${OUT}"
"// Generated from res/strings.json by res/tools/gen_catalogue.cmake; do not edit.
// Included by text/catalogue.cpp inside namespace kavrix, after CatalogueEntry.

${_asserts}
inline constexpr CatalogueEntry kCatalogue[${_rowcount}] = {
${_rows}};
")
