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
