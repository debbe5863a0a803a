# Common compile settings for every target of the project.
add_library(kavrix_defaults INTERFACE)
target_compile_options(kavrix_defaults INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(KAVRIX_WERROR)
  target_compile_options(kavrix_defaults INTERFACE -Werror)
endif()
target_include_directories(kavrix_defaults INTERFACE ${PROJECT_SOURCE_DIR})
# Every function and object in a section of its own, so that a program
# linked with --gc-sections (kavrix-update-cli) carries only what it uses.
if(NOT WIN32)
  target_compile_options(kavrix_defaults INTERFACE -ffunction-sections -fdata-sections)
endif()
target_link_libraries(kavrix_defaults INTERFACE Threads::Threads)

if(KAVRIX_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
elseif(KAVRIX_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KAVRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRIX_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Fuzzing: every object carries libFuzzer's coverage hooks; the fuzz
# targets link libFuzzer itself (tests/fuzz).
if(KAVRIX_FUZZ)
  list(APPEND _san -fsanitize=fuzzer-no-link)
endif()
if(_san)
  target_compile_options(kavrix_defaults INTERFACE ${_san})
  target_link_options(kavrix_defaults INTERFACE ${_san})
endif()

# kavrix_filter_platform_sources(var)
# Drops from the list in <var> the sources of the other platform: a file
# named *_posix.cpp is built only for POSIX targets, *_win32.cpp only for
# Windows.
function(kavrix_filter_platform_sources var)
  set(_list ${${var}})
  if(WIN32)
    list(FILTER _list EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _list EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${var} ${_list} PARENT_SCOPE)
endfunction()

# kavrix_portable_library(name dir [LINK libs...])
# A static library made of every .cpp directly in <dir>. Several people add
# files to one directory, so sources are globbed rather than listed.
function(kavrix_portable_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  # <dir> is relative to the project's top directory (e.g. "device/sim").
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  kavrix_filter_platform_sources(_srcs)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC kavrix_defaults ${ARG_LINK})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE kavrix_defaults ${ARG_LINK})
  endif()
endfunction()

# kavrix_add_gtest(name sources... [LINK libs...] [LABELS labels...])
function(kavrix_add_gtest name)
  cmake_parse_arguments(ARG "" "" "LINK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE kavrix_defaults GTest::gtest GTest::gtest_main ${ARG_LINK})
  set(_props TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  # A cross-built test is listed when ctest starts (through the emulator)
  # rather than after each link, so building needs no emulator.
  set(_mode)
  if(CMAKE_CROSSCOMPILING)
    set(_mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${_mode} PROPERTIES ${_props})
endfunction()

# kavrix_install_man_page(page.1): installs a manual page as its platform
# reads one: compressed (gzip -9n, as Debian ships them) into man1, or on
# Windows, which has no man, as plain UTF-8 text (page.txt) in doc\.
function(kavrix_install_man_page page)
  get_filename_component(_name ${page} NAME)
  get_filename_component(_stem ${page} NAME_WE)
  set(_source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  if(WIN32)
    find_program(KAVRIX_GROFF groff)
    if(NOT KAVRIX_GROFF)
      message(STATUS "groff not found: ${_name} is not installed as text")
      return()
    endif()
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_stem}.txt)
    set(_mode text)
  else()
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_name}.gz)
    set(_mode gzip)
  endif()
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DMODE=${_mode} -DIN=${_source} -DOUT=${_out} -DGROFF=${KAVRIX_GROFF}
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${_source} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Preparing the manual page ${_name}"
    VERBATIM)
  add_custom_target(man_${_stem} ALL DEPENDS ${_out})
  if(WIN32)
    install(FILES ${_out} DESTINATION doc)
  else()
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()
