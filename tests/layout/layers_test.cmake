# Runs the layer check on the source tree (must pass) and on small trees,
# each with one include (must pass or fail as the table says).
function(run_check root out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(${ROOT} rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the source tree fails the layer check:\n${text}")
endif()

# file | the include it holds | pass or fail
set(cases
  "device/planted.h|update/image.h|fail"
  "text/planted.h|protocol/frames.h|fail"
  "protocol/planted.cpp|device/chid.h|fail"
  "update/planted.cpp|ui/prompt_dlg.h|fail"
  "ui/win32/planted.h|app/update_dlg.h|fail"
  "device/linux/planted.cpp|device/sim/trace.h|fail"
  "device/planted.h|device/linux/hidraw_port.h|fail"
  "app/qt/planted.cpp|app/cli/texts.h|fail"
  "app/platform/planted.cpp|app/update_dlg.h|fail"
  "device/sim/planted.cpp|protocol/frames.h|pass"
  "update/planted.cpp|text/format.h|pass"
  "ui/planted.h|update/update_host.h|pass"
  "app/cli/planted.cpp|device/win32/win32_devices.h|pass"
  "bench/core/planted.cpp|app/update_dlg.h|pass"
  "device/planted.h|generated_table.inc|pass")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 file)
  list(GET f 1 inc)
  list(GET f 2 want)
  math(EXPR n "${n} + 1")
  set(tree ${WORK}/${n})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${file} "// planted\n  #  include \"${inc}\"  // trailing\n")
  run_check(${tree} rc text)
  if(want STREQUAL "fail" AND rc EQUAL 0)
    message(SEND_ERROR "${file} including ${inc} passed the check")
  elseif(want STREQUAL "fail" AND NOT text MATCHES "${file}")
    message(SEND_ERROR "the failure for ${file} does not name it:\n${text}")
  elseif(want STREQUAL "pass" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${file} including ${inc} failed the check:\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
