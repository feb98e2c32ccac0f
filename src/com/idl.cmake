# The automation interface has one source, quenlo.idl. The type library's tables, the
# identities, DISPIDs and enumeration values, and the shape of the control's dispatch table are
# generated from it into the build tree (idl/...), by a script that runs on the build machine.
# The Linux build (src/com/CMakeLists.txt) and the Windows one (cmake/windows.cmake) include
# this file.
#
# The system's interpreter, as for the Python module, rather than whatever a user's PATH offers.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUENLO_IDL_DIR ${CMAKE_BINARY_DIR}/generated)
set(QUENLO_IDL_OUTPUTS
  ${QUENLO_IDL_DIR}/idl/quenlo_idl.h
  ${QUENLO_IDL_DIR}/idl/quenlo_enums.h
  ${QUENLO_IDL_DIR}/idl/quenlo_dispatch.h
  ${QUENLO_IDL_DIR}/idl/quenlo_typelib.cpp)
add_custom_command(OUTPUT ${QUENLO_IDL_OUTPUTS}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/idl_gen.py
          ${CMAKE_CURRENT_LIST_DIR}/quenlo.idl ${QUENLO_IDL_DIR}/idl
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/quenlo.idl ${CMAKE_CURRENT_LIST_DIR}/idl_gen.py
  COMMENT "Generating the automation interface from quenlo.idl"
  VERBATIM)
add_custom_target(quenlo_idl DEPENDS ${QUENLO_IDL_OUTPUTS})
