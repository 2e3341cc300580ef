# The module's sources: the one list that every build of the module takes,
# the Linux build (src/CMakeLists.txt), the Windows build (tools/win), and the
# tests and fuzzers that link parts of it. Include it once per CMake project,
# after TAVRO_WARNINGS is set.
#
#   TAVRO_CORE_SOURCES           the platform-free core: entry, instance,
#                                protocol, addressing
#   TAVRO_SERIAL_SOURCES         the serial layer of the platform built for
#   TAVRO_SERIAL_COMMON_SOURCES  the part of the serial layer that does not
#                                depend on the platform; a stand-in line (the
#                                tests' scripted line) brings it along
set(TAVRO_MODULE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(TAVRO_CORE_SOURCES
  entry/kov_main.cpp
  instance/kov_info.cpp instance/init_file.cpp instance/lifecycle.cpp
  protocol/framing.cpp protocol/io_request.cpp protocol/transactions.cpp protocol/read.cpp
  protocol/write.cpp protocol/data_commands.cpp protocol/line_timing.cpp
  addressing/parse.cpp addressing/memory_map.cpp addressing/address_checks.cpp)

set(TAVRO_SERIAL_COMMON_SOURCES serial/open_com.cpp)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(tavro_serial_platform serial/serial_posix.cpp serial/line_settings_posix.cpp serial/custom_baud_linux.cpp)
elseif(WIN32)
  set(tavro_serial_platform serial/serial_win32.cpp)
else()
  message(FATAL_ERROR "the module has no serial layer for ${CMAKE_SYSTEM_NAME}")
endif()
set(TAVRO_SERIAL_SOURCES ${TAVRO_SERIAL_COMMON_SOURCES} ${tavro_serial_platform})
unset(tavro_serial_platform)

foreach(list TAVRO_CORE_SOURCES TAVRO_SERIAL_COMMON_SOURCES TAVRO_SERIAL_SOURCES)
  list(TRANSFORM ${list} PREPEND ${TAVRO_MODULE_SOURCE_DIR}/)
endforeach()

# tavro_module_objects(NAME SOURCES files... [OPTIONS flags...]): an object
# library NAME of module sources, compiled as the module's code is: its
# warnings, no exceptions, no run-time type information, hidden symbols.
function(tavro_module_objects name)
  cmake_parse_arguments(M "" "" "SOURCES;OPTIONS" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${TAVRO_MODULE_SOURCE_DIR}/../include ${TAVRO_MODULE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVRO_WARNINGS} -fno-exceptions -fno-rtti ${M_OPTIONS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                           LINKER_LANGUAGE CXX)
endfunction()
