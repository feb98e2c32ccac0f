# The Windows build (cmake --toolchain cmake/mingw-w64.cmake): the module Quenlo.ocx, an
# in-process server linked statically against the C++ runtime so that it imports system DLLs
# only, exporting its four entry points by name (src/com/win32/quenlo.def), with the type
# library, bitmaps, strings, dialogs and version block as Win32 resources (src/com/win32/).
#
# The library's portable files build as they are; each platform service has a Windows file
# (src/platform/NAME_win32.cpp) beside its POSIX one, and no header changes. Tests that need POSIX, the Python module and
# the command are not built here.
enable_language(RC)

set(QUENLO_PORTABLE_SOURCES
  src/link/connection.cpp
  src/protocol/config.cpp src/protocol/decoder.cpp src/protocol/handshake.cpp
  src/protocol/send.cpp src/protocol/stream_clock.cpp
  src/master/array_bytes.cpp src/master/master.cpp src/master/master_methods.cpp
  src/slave/slave.cpp src/slave/slave_table.cpp
  src/control/control.cpp src/control/dispatch_table.cpp src/control/event_pump.cpp
  src/control/message_properties.cpp src/control/persistence.cpp src/control/port_list.cpp
  src/com/appearance.cpp src/com/module.cpp src/com/prop_page.cpp src/com/resources.cpp
  src/com/resources_bitmaps.cpp
  src/com/automation_win32.cpp src/com/connection_point_win32.cpp
  src/com/control_object_win32.cpp src/com/dispatch_bridge_win32.cpp src/com/persist_win32.cpp
  src/com/prop_page_win32.cpp src/com/embedding_win32.cpp
  src/host/adapter.cpp src/host/automation.cpp
  # The component framework's stand-ins and the portable parts of the platform services.
  src/framework/dc.cpp src/framework/dialog.cpp src/framework/dialog_font.cpp
  src/framework/guid.cpp src/framework/olecontrol.cpp src/framework/olecontrol_component.cpp
  src/framework/olecontrol_object.cpp src/framework/olefactory.cpp
  src/framework/propexchange.cpp src/framework/settings_file.cpp src/framework/variant.cpp
  src/platform/clock.cpp src/platform/date.cpp src/platform/ports.cpp src/platform/registry.cpp
  src/platform/rfc2217.cpp src/platform/utf8.cpp
  src/platform/window.cpp)
file(GLOB QUENLO_WIN32_SOURCES CONFIGURE_DEPENDS src/platform/*_win32.cpp)

include(src/com/idl.cmake)
add_library(quenlo_core_win STATIC ${QUENLO_PORTABLE_SOURCES} ${QUENLO_WIN32_SOURCES}
                                   ${QUENLO_IDL_DIR}/idl/quenlo_typelib.cpp)
add_dependencies(quenlo_core_win quenlo_idl)
target_include_directories(quenlo_core_win
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${QUENLO_IDL_DIR})
target_link_libraries(quenlo_core_win PRIVATE quenlo_warnings)
target_link_libraries(quenlo_core_win PUBLIC ole32 oleaut32 uuid ws2_32)
# Win32 headers: the W functions, Windows 7 and later, and no min/max macros.
target_compile_definitions(quenlo_core_win PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                   _WIN32_WINNT=0x0601)

add_subdirectory(src/com/win32)
add_subdirectory(tests/wine)
