# Installation and packaging: the program, its manual page and completion, and
# the Qarn library as a static archive and a shared object, with its header, a
# pkg-config file and a CMake package (find_package(qarn) -> qarn::qarn).
#
# Every version number here is PROJECT_VERSION, which the top CMakeLists.txt
# reads from the QARN_VERSION_* macros of qarn/qarn.h.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Sanitized builds are for testing, not for installing: they skip the second
# compilation of the codec unless asked.
if(MULVEX_SANITIZE)
  set(_qarn_shared_default OFF)
else()
  set(_qarn_shared_default ON)
endif()
option(QARN_BUILD_SHARED "Build and install the shared Qarn library" ${_qarn_shared_default})

set(QARN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qarn")

# ---- The shared library ------------------------------------------------------
# Built from the sources of the static `qarn` target. Only the QARN_API
# functions of qarn.h are exported: hidden visibility keeps the codec's own
# functions out of the dynamic symbol table, and the version script also
# hides what the C++ standard headers would otherwise export (template
# instantiations carry default visibility whatever the flag says).
if(QARN_BUILD_SHARED)
  get_target_property(_qarn_sources qarn SOURCES)
  get_target_property(_qarn_source_dir qarn SOURCE_DIR)
  set(_qarn_shared_sources "")
  foreach(_src IN LISTS _qarn_sources)
    if(NOT IS_ABSOLUTE "${_src}")
      set(_src "${_qarn_source_dir}/${_src}")
    endif()
    list(APPEND _qarn_shared_sources "${_src}")
  endforeach()

  add_library(qarn_shared SHARED ${_qarn_shared_sources})
  target_include_directories(qarn_shared PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Compiled and linked exactly like the static archive (flags, definitions,
  # include folders, libraries), plus what makes it a shared object.
  foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
    get_target_property(_value qarn ${_prop})
    if(_value)
      set_property(TARGET qarn_shared APPEND PROPERTY ${_prop} "${_value}")
    endif()
  endforeach()
  target_compile_definitions(qarn_shared PRIVATE QARN_BUILDING_SHARED)
  target_link_options(qarn_shared PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/qarn.map"
    "LINKER:--exclude-libs,ALL")
  set_target_properties(qarn_shared PROPERTIES
    OUTPUT_NAME qarn
    EXPORT_NAME qarn
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/qarn.map")
endif()

# The static archive's build-only link to the warning flags must not reach
# the exported interface (consumers have no such target). It appears there
# as $<LINK_ONLY:mulvex_warnings>; drop that one entry.
get_target_property(_qarn_interface qarn INTERFACE_LINK_LIBRARIES)
if(_qarn_interface)
  list(REMOVE_ITEM _qarn_interface "$<LINK_ONLY:mulvex_warnings>")
  set_property(TARGET qarn PROPERTY INTERFACE_LINK_LIBRARIES "${_qarn_interface}")
endif()
set_target_properties(qarn PROPERTIES EXPORT_NAME qarn_static)

# ---- What is installed -------------------------------------------------------
install(TARGETS mulvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS qarn EXPORT qarnStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT qarnStaticTargets
  NAMESPACE qarn::
  DESTINATION ${QARN_INSTALL_CMAKEDIR})

if(QARN_BUILD_SHARED)
  install(TARGETS qarn_shared EXPORT qarnSharedTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT qarnSharedTargets
    NAMESPACE qarn::
    DESTINATION ${QARN_INSTALL_CMAKEDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/qarn/qarn.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qarn)

# pkg-config: the prefix is found from the file's own place, so the file
# stays right wherever the tree is installed (cmake --install --prefix P,
# DESTDIR staging, a moved tree).
set(_qarn_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _qarn_up "/prefix/${_qarn_pcdir}" "/prefix")
  string(REGEX REPLACE "/$" "" _qarn_up "${_qarn_up}")
  set(QARN_PC_PREFIX "\${pcfiledir}/${_qarn_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(QARN_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(QARN_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qarn.pc.in ${CMAKE_BINARY_DIR}/qarn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qarn.pc DESTINATION ${_qarn_pcdir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qarnConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qarnConfig.cmake
  INSTALL_DESTINATION ${QARN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  # Before 1.0 every minor release may change the interface.
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qarnConfig.cmake ${CMAKE_BINARY_DIR}/qarnConfigVersion.cmake
  DESTINATION ${QARN_INSTALL_CMAKEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/mulvex.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completion/mulvex.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME mulvex)
