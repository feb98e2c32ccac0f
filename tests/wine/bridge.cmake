# bridge_check: a C++ automation host that drives the object a Windows host gets
# (src/com/dispatch_bridge_win32.h) through the system's COM; tests/wine/bridge_test.sh runs it
# and the script cases. The in-process tests of the conversions and of the event delivery are
# bridge_win32_test.cpp, in win_unit_tests.
add_executable(bridge_check bridge_check.cpp)
# For the identities and DISPIDs generated from quenlo.idl; nothing of the library is linked in.
target_include_directories(bridge_check PRIVATE ${CMAKE_SOURCE_DIR}/src ${QUENLO_IDL_DIR})
target_compile_definitions(bridge_check PRIVATE UNICODE _UNICODE NOMINMAX)
target_compile_options(bridge_check PRIVATE -municode)
target_link_libraries(bridge_check PRIVATE quenlo_warnings ole32 oleaut32 uuid)
target_link_options(bridge_check PRIVATE -static -municode)
add_dependencies(bridge_check quenlo_idl)
set_target_properties(bridge_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# bridge_events.dll: raises the control's events without an adapter, through the same object a
# host gets, for the script tests of the events (tests/wine/bridge_events.cpp says how). It
# embeds the module's type library, written when Quenlo.ocx is built.
add_library(bridge_events SHARED bridge_events.cpp bridge_events.rc bridge_events.def)
set_target_properties(bridge_events PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY
                                                         ${CMAKE_BINARY_DIR})
target_include_directories(bridge_events PRIVATE ${CMAKE_BINARY_DIR}/generated/win32)
target_compile_definitions(bridge_events PRIVATE UNICODE _UNICODE NOMINMAX)
target_link_libraries(bridge_events PRIVATE quenlo_core_win quenlo_warnings)
target_link_options(bridge_events PRIVATE -static -static-libgcc -static-libstdc++)
set_source_files_properties(bridge_events.rc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_BINARY_DIR}/generated/win32/quenlo.tlb)
add_dependencies(bridge_events quenlo_ocx)
