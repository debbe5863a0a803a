# The Windows installer: CPack's NSIS generator, built on the Linux host
# with Debian's makensis (package nsis). `cpack --config
# build/mingw/CPackConfig.cmake` (or the `installer` target) writes
# kavrix-update-<version>-win64.exe: both programs under "Kavrix Update" in
# Program Files, a Start-menu entry for the window (with its icon), and an
# uninstaller registered under Add/Remove Programs. /S installs silently,
# /D=DIR (last) chooses the folder.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME "Kavrix Update")
set(CPACK_PACKAGE_VENDOR Kavrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "kavrix-update-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kavrix Update")
# The key under ...\CurrentVersion\Uninstall that Add/Remove Programs lists.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY KavrixUpdate)
# Start-menu entries: program name (in bin\) and the entry's title.
set(CPACK_PACKAGE_EXECUTABLES kavrix-update "Kavrix Update")
set(CPACK_NSIS_DISPLAY_NAME "Kavrix Update")
set(CPACK_NSIS_PACKAGE_NAME "Kavrix Update")
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\kavrix-update.exe")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/res/icons/kavrix-update.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/res/icons/kavrix-update.ico)
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The programs without their debugging sections (the build tree keeps them).
set(CPACK_STRIP_FILES ON)
# A 64-bit installer for 64-bit programs: it installs into the 64-bit
# Program Files and registry view, and runs where only 64-bit wine is.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DEFINES "  Target amd64-unicode")
# cpack installs what is built; it does not build the whole tree first
# (the installer's own target and its test depend on the programs only).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

add_custom_target(installer
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}/installer
  DEPENDS kavrix-update $<TARGET_NAME_IF_EXISTS:kavrix-update-cli>
  COMMENT "Building the Windows installer"
  VERBATIM)
