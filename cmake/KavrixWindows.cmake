# Settings for the Windows build (mingw-w64, see cmake/toolchains/).
# Every Win32 call takes UTF-16 (the W functions); text inside the program
# stays UTF-8.
target_compile_definitions(kavrix_defaults INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# GCC 12 at -O3 warns of overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105651), a false alarm that -Werror would make fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kavrix_defaults INTERFACE -Wno-restrict)
endif()

# kavrix_windows_program(target)
# A program whose entry point is wmain (console) or wWinMain (GUI), so that
# its arguments arrive as UTF-16 and any file name can be opened.
function(kavrix_windows_program target)
  target_link_options(${target} PRIVATE -municode)
endfunction()

# CLI11 and nlohmann-json are header-only: the Debian packages' headers
# serve this build too. Only their own folders are put on the include path
# (never the host's /usr/include), through small package files made here.
set(_host_pkgs ${CMAKE_BINARY_DIR}/host-header-packages)
foreach(_pkg CLI11:CLI nlohmann_json:nlohmann)
  string(REPLACE ":" ";" _pkg "${_pkg}")
  list(GET _pkg 0 _name)
  list(GET _pkg 1 _subdir)
  if(EXISTS /usr/include/${_subdir})
    file(MAKE_DIRECTORY ${_host_pkgs}/include ${_host_pkgs}/${_name})
    file(CREATE_LINK /usr/include/${_subdir} ${_host_pkgs}/include/${_subdir} SYMBOLIC)
    file(WRITE ${_host_pkgs}/${_name}/${_name}Config.cmake
      "if(NOT TARGET ${_name}::${_name})\n"
      "  add_library(${_name}::${_name} INTERFACE IMPORTED)\n"
      "  set_target_properties(${_name}::${_name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_pkgs}/include)\n"
      "endif()\n")
    file(GLOB _version_file /usr/share/cmake/${_name}/${_name}ConfigVersion.cmake)
    if(_version_file)
      file(WRITE ${_host_pkgs}/${_name}/${_name}ConfigVersion.cmake "include(${_version_file})\n")
    endif()
    set(${_name}_DIR ${_host_pkgs}/${_name} CACHE PATH "" FORCE)
  endif()
endforeach()

# GoogleTest is built from Debian's sources with this same toolchain.
if(KAVRIX_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(KAVRIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
  if(NOT EXISTS ${KAVRIX_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KAVRIX_GTEST_SOURCE_DIR} (Debian: googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KAVRIX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Programs run under wine through a wrapper that gives every run the same
# settings: a private prefix in this build tree, no debug channels, and no
# winedbg (a crash then fails the run instead of ending it with status 0).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(KAVRIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The wine prefix the tests run in")
  set(KAVRIX_WINE ${CMAKE_CROSSCOMPILING_EMULATOR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
