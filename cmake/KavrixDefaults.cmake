# Common compile settings for every target of the project.
add_library(kavrix_defaults INTERFACE)
target_compile_options(kavrix_defaults INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(KAVRIX_WERROR)
  target_compile_options(kavrix_defaults INTERFACE -Werror)
endif()
target_include_directories(kavrix_defaults INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(kavrix_defaults INTERFACE Threads::Threads)

if(KAVRIX_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
elseif(KAVRIX_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KAVRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRIX_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  target_compile_options(kavrix_defaults INTERFACE ${_san})
  target_link_options(kavrix_defaults INTERFACE ${_san})
endif()

# kavrix_portable_library(name dir [LINK libs...])
# A static library made of every .cpp directly in <dir>. Several people add
# files to one directory, so sources are globbed rather than listed.
function(kavrix_portable_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  # <dir> is relative to the project's top directory (e.g. "device/sim").
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
