# A Debian package of everything `cmake --install` places:
#   cmake --build <build> && cpack -G DEB --config <build>/CPackConfig.cmake
set(KAVRIX_PACKAGE_MAINTAINER "Kavrix Update maintainers <maintainers@kavrix.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrix-update)
set(CPACK_PACKAGE_VENDOR Kavrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Kavrix Orvan Receiver")
set(CPACK_PACKAGE_DESCRIPTION
    "Installs new firmware on the Kavrix Orvan Receiver, the USB wireless\n\
receiver of Kavrix game controllers, over USB HID or by copying onto its\n\
update drive: a window (kavrix-update), a command-line tool\n\
(kavrix-update-cli) and the udev rule that lets the user at the seat\n\
reach the receiver without root.")
set(CPACK_PACKAGE_CONTACT "${KAVRIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Library dependencies come from the programs themselves when dpkg-shlibdeps
# is there. Qt finds its display back end in a plugin that no program links
# to, so that package is named outright.
find_program(KAVRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KAVRIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(_depends "")
if(TARGET kavrix-update)
  set(_depends "qt6-qpa-plugins")
  if(NOT KAVRIX_DPKG_SHLIBDEPS)
    string(APPEND _depends ", libqt6widgets6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6core6 (>= 6.2), libfontconfig1")
  endif()
endif()
if(NOT KAVRIX_DPKG_SHLIBDEPS)
  string(APPEND _depends ", libudev1, libstdc++6 (>= 12)")
  string(REGEX REPLACE "^, " "" _depends "${_depends}")
endif()
# Loaded at run time (the sleep inhibitor's sd-bus, the trace's digest), so
# dpkg-shlibdeps cannot see them.
string(APPEND _depends ", libsystemd0, libssl3")
string(REGEX REPLACE "^, " "" _depends "${_depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
# A CJK font, so the Chinese texts show as text and not as boxes; Qt's own
# translations, so the file dialog and the standard buttons are Chinese too;
# udev to apply the access rule.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-noto-cjk | fonts-wqy-microhei, fonts-liberation2, qt6-translations-l10n, udev")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/res/debian/postinst ${PROJECT_SOURCE_DIR}/res/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
