# The folders stack: a file includes only from its own folder or from the
# folders below it. Run in every build (target check_layers) as
#   cmake -DROOT=<source dir> -P cmake/CheckLayers.cmake
# and fails, naming each include that runs back up.
#
# Floors, from the ground up. Folders on the same floor do not include one
# another (the platform folders of one layer stay apart).
set(_floors
  "text=10" "protocol=20"
  "device=30" "device/linux=31" "device/win32=31" "device/sim=31"
  "update=40"
  "ui=50" "ui/qt=51" "ui/win32=51"
  "app/platform=60" "app=61" "app/cli=62" "app/qt=62" "app/win32=62"
  "tests=70"
  "tools=80" "bench=80")
# The folders whose files are checked.
set(_checked text protocol device update ui app tools bench)

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers: ROOT is not set")
endif()

# The floor of a path relative to ROOT: that of the longest folder in the
# list that holds it; empty when none does.
function(_floor_of path out_floor out_folder)
  set(_best_len 0)
  set(_best_floor "")
  set(_best_folder "")
  foreach(entry IN LISTS _floors)
    string(REPLACE "=" ";" kv "${entry}")
    list(GET kv 0 folder)
    list(GET kv 1 floor)
    string(LENGTH "${folder}/" len)
    string(SUBSTRING "${path}/" 0 ${len} head)
    if(head STREQUAL "${folder}/" AND len GREATER _best_len)
      set(_best_len ${len})
      set(_best_floor ${floor})
      set(_best_folder ${folder})
    endif()
  endforeach()
  set(${out_floor} "${_best_floor}" PARENT_SCOPE)
  set(${out_folder} "${_best_folder}" PARENT_SCOPE)
endfunction()

set(_faults "")
foreach(top IN LISTS _checked)
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.c")
  foreach(file IN LISTS _files)
    get_filename_component(dir "${file}" DIRECTORY)
    _floor_of("${dir}" from_floor from_folder)
    if(from_floor STREQUAL "")
      continue()
    endif()
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      get_filename_component(inc_dir "${inc}" DIRECTORY)
      if(inc_dir STREQUAL "")
        continue()  # generated or beside the file
      endif()
      _floor_of("${inc_dir}" to_floor to_folder)
      if(to_floor STREQUAL "" OR to_folder STREQUAL from_folder)
        continue()
      endif()
      if(NOT to_floor LESS from_floor)
        list(APPEND _faults "${file}: #include \"${inc}\" (${from_folder}/ may not look up to ${to_folder}/)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(LENGTH _faults n)
  string(REPLACE ";" "\n  " text "${_faults}")
  message(FATAL_ERROR "${n} include(s) run back up the layers:\n  ${text}")
endif()
