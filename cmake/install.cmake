# What `cmake --install` puts in place: the command with its man page and bash completion, the
# library and its public header, a CMake package (find_package(quenlo) gives the target
# quenlo::quenlo) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(quenlo_core PROPERTIES EXPORT_NAME quenlo)
target_include_directories(quenlo_core PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# What a program built against the header needs of the compiler.
target_compile_features(quenlo_core PUBLIC cxx_std_20)

install(TARGETS quenlo_core EXPORT quenloTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The simulator's header is for programs built with the project: quenlo_sim is not installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/quenlo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        PATTERN simulator.h EXCLUDE)
if(TARGET quenlo)
  install(TARGETS quenlo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${QUENLO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where bash-completion looks for the completion of a command by its name.
  install(FILES ${QUENLO_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME quenlo)

  # Wireshark runs the programs of its extcap folder by their file names: there, quenlo-extcap is
  # a link to the command, which then serves as `quenlo extcap`. The folder of the Wireshark
  # installed under the same prefix when pkg-config knows it, else where Wireshark keeps it
  # under a prefix; relative to the prefix, so that `cmake --install --prefix` moves it too.
  set(QUENLO_EXTCAP_DEFAULT ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(QUENLO_WIRESHARK_EXTCAPDIR wireshark extcapdir)
    if(QUENLO_WIRESHARK_EXTCAPDIR MATCHES "^${CMAKE_INSTALL_PREFIX}/(.+)$")
      set(QUENLO_EXTCAP_DEFAULT ${CMAKE_MATCH_1})
    endif()
  endif()
  set(QUENLO_EXTCAP_DIR ${QUENLO_EXTCAP_DEFAULT} CACHE STRING
      "Wireshark's extcap folder, for the link quenlo-extcap (relative to the prefix, or absolute: ~/.local/lib/wireshark/extcap)")
  install(CODE "
    set(extcap_dir \"${QUENLO_EXTCAP_DIR}\")
    if(NOT IS_ABSOLUTE \"\${extcap_dir}\")
      set(extcap_dir \"\${CMAKE_INSTALL_PREFIX}/\${extcap_dir}\")
    endif()
    file(RELATIVE_PATH target \"\${extcap_dir}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenlo\")
    set(link \"\$ENV{DESTDIR}\${extcap_dir}/quenlo-extcap\")
    message(STATUS \"Installing: \${link} -> \${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${extcap_dir}\")
    file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  ")
endif()

# What the install takes from the build tree, for a tree where only the command was built
# (scripts/monitor.sh): `ninja -C build quenlo_installed` before `cmake --install build`.
add_custom_target(quenlo_installed)
add_dependencies(quenlo_installed quenlo_core quenlo_module)
if(TARGET quenlo)
  add_dependencies(quenlo_installed quenlo quenlo_docs)
endif()

install(EXPORT quenloTargets NAMESPACE quenlo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quenlo)
file(WRITE ${CMAKE_BINARY_DIR}/quenloConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/quenloTargets.cmake")
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/quenloConfig.cmake.in
  ${CMAKE_BINARY_DIR}/quenloConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quenlo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quenloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quenloConfig.cmake ${CMAKE_BINARY_DIR}/quenloConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quenlo)

# Relative to the file itself, so the package works wherever the prefix is put at install time.
file(RELATIVE_PATH QUENLO_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
file(WRITE ${CMAKE_BINARY_DIR}/quenlo.pc.in [=[
prefix=${pcfiledir}/@QUENLO_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: quenlo
Description: Watch and drive an I2C bus through a serial-port bus adapter
Version: @PROJECT_VERSION@
Cflags: -I${includedir} -std=c++20
Libs: -L${libdir} -lquenlo_core -pthread
]=])
configure_file(${CMAKE_BINARY_DIR}/quenlo.pc.in ${CMAKE_BINARY_DIR}/quenlo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quenlo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
