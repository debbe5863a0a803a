# Builds the Debian package of a build tree and checks what it holds.
#   cmake -DCPACK=<cpack> -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORK=<dir>
#         -DEXPECT=<paths;...> -DEXPECT_QT=ON|OFF -DPROGRAMS=<names;...>
#         -P check_package.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CPACK_CONFIG}" -B "${WORK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}")
endif()
file(GLOB debs "${WORK}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${WORK}, found: ${debs}")
endif()

execute_process(COMMAND dpkg-deb -c "${debs}" RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
set(missing "")
foreach(path IN LISTS EXPECT)
  string(FIND "${listing}" " ./${path}\n" at)
  if(at EQUAL -1)
    list(APPEND missing "${path}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the package lacks: ${missing}\nIt holds:\n${listing}")
endif()
if(listing MATCHES " \\./usr/local/")
  message(FATAL_ERROR "the package installs under /usr/local, where no package may:\n${listing}")
endif()

execute_process(COMMAND dpkg-deb -f "${debs}" Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-deb -f "${debs}" Recommends OUTPUT_VARIABLE recommends OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT recommends MATCHES "fonts-noto-cjk \\| fonts-wqy-microhei")
  message(FATAL_ERROR "Recommends names no CJK font: '${recommends}'")
endif()
if(EXPECT_QT AND NOT recommends MATCHES "qt6-translations-l10n")
  message(FATAL_ERROR "Recommends lacks Qt's own translations: '${recommends}'")
endif()
if(EXPECT_QT AND NOT (depends MATCHES "libqt6widgets6" AND depends MATCHES "qt6-qpa-plugins"))
  message(FATAL_ERROR "Depends lacks the Qt 6 runtime: '${depends}'")
endif()

execute_process(COMMAND dpkg-deb -e "${debs}" "${WORK}/control" RESULT_VARIABLE rc)
foreach(script postinst postrm)
  file(READ "${WORK}/control/${script}" text)
  if(NOT text MATCHES "udevadm control --reload-rules")
    message(FATAL_ERROR "${script} does not reload the udev rules")
  endif()
  file(STRINGS "${WORK}/control/${script}" first LIMIT_COUNT 1)
  execute_process(COMMAND sh -n "${WORK}/control/${script}" RESULT_VARIABLE rc)
  if(NOT first STREQUAL "#!/bin/sh" OR NOT rc EQUAL 0)
    message(FATAL_ERROR "${script} is not a valid sh script")
  endif()
endforeach()
# The scripts run against a stand-in udevadm: where udevd answers, the rules
# are reloaded and the devices triggered; where it does not (a container, a
# chroot), the scripts leave udev alone and print nothing.
set(fake "${WORK}/fake-udevadm")
file(MAKE_DIRECTORY "${fake}")
file(WRITE "${fake}/udevadm" "#!/bin/sh
echo \"$*\" >>\"$KAVRIX_UDEVADM_LOG\"
if [ -n \"$KAVRIX_UDEVD_RUNNING\" ]; then exit 0; fi
case \"$*\" in
  *--ping*) echo 'Failed to send a ping message: No such file or directory' >&2 ;;
  *) echo 'Failed to send reload request: No such file or directory' >&2 ;;
esac
exit 1
")
file(CHMOD "${fake}/udevadm" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(row "postinst;configure" "postrm;remove" "postrm;purge")
  list(GET row 0 script)
  list(GET row 1 action)
  foreach(running "" "1")
    set(log "${WORK}/udevadm-${script}-${action}-${running}.log")
    file(WRITE "${log}" "")
    execute_process(COMMAND env -u DPKG_ROOT "PATH=${fake}:/usr/bin:/bin" "KAVRIX_UDEVADM_LOG=${log}"
                            "KAVRIX_UDEVD_RUNNING=${running}" sh "${WORK}/control/${script}" ${action}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    file(READ "${log}" calls)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
      message(FATAL_ERROR "${script} ${action} (udevd running: '${running}') ended ${rc}, printing:\n${out}")
    endif()
    if(running AND NOT calls MATCHES "--reload-rules.*trigger")
      message(FATAL_ERROR "${script} ${action} did not reload and trigger a running udevd: ${calls}")
    endif()
    if(NOT running AND calls MATCHES "--reload-rules")
      message(FATAL_ERROR "${script} ${action} asked a udevd that is not running: ${calls}")
    endif()
  endforeach()
endforeach()

# Installed into a throwaway root with dpkg itself (its maintainer scripts
# run there and leave the host's udev alone), the programs start from it,
# and removing the package takes every file away again.
set(root "${WORK}/root")
file(MAKE_DIRECTORY "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates" "${root}/var/lib/dpkg/triggers")
file(TOUCH "${root}/var/lib/dpkg/status" "${root}/var/lib/dpkg/available")
set(dpkg dpkg --root=${root} --log=/dev/null --force-not-root --force-depends --force-script-chrootless)
execute_process(COMMAND ${dpkg} -i "${debs}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg -i into ${root} failed (${rc}):\n${out}")
endif()
if(out MATCHES "udevadm|reload request")
  message(FATAL_ERROR "the maintainer scripts reached the host's udev while installing into a root:\n${out}")
endif()
foreach(path IN LISTS EXPECT)
  if(NOT EXISTS "${root}/${path}")
    message(FATAL_ERROR "dpkg did not install ${path}")
  endif()
endforeach()
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${root}/usr/bin/${program}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${program} [0-9]")
    message(FATAL_ERROR "the installed ${program} does not start: status ${rc}, '${out}${err}'")
  endif()
endforeach()
execute_process(COMMAND ${dpkg} -r kavrix-update RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR EXISTS "${root}/usr/bin")
  message(FATAL_ERROR "dpkg -r left files behind or failed (${rc}):\n${out}")
endif()

# Debian's package checker: errors fail the test, warnings are shown.
set(lintian_summary "lintian not installed")
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --no-cfg --fail-on error "${debs}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian reports errors (${rc}):\n${out}")
  endif()
  string(REGEX MATCHALL "(^|\n)W: [^\n]*" warnings "${out}")
  list(LENGTH warnings nwarnings)
  set(lintian_summary "lintian: no error, ${nwarnings} warnings")
  if(warnings)
    message(STATUS "lintian warnings:${warnings}")
  endif()
endif()

list(LENGTH EXPECT expected)
message(STATUS "${debs}: ${expected} expected files present; Depends: ${depends}; Recommends: ${recommends}; ${lintian_summary}")
