# Install rules of the libraries: headers (the generated <library>/version.hpp among them), the static
# or, with BUILD_SHARED_LIBS, shared libraries, the CMake package varnel_core with its exported targets
# varnel::<library>, one pkg-config file per library, and the licence under share/doc/varnel_core.
#
# Included by the root CMakeLists.txt when VARNEL_INSTALL is ON, after every library is declared with
# varnel_library(). A parent project that takes the libraries by add_subdirectory or FetchContent leaves
# VARNEL_INSTALL OFF and gets none of this.

include(CMakePackageConfigHelpers)

set(VARNEL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME}")
set(VARNEL_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# <out> = the path from the installed pkgconfig directory back to the prefix, e.g. "../.." for
# lib/pkgconfig, so that the .pc files stay right wherever the tree is installed or moved.
function(varnel_path_to_prefix out)
  file(RELATIVE_PATH relative "/prefix/${VARNEL_PKGCONFIG_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# <out> = "${prefix}/<dir>" for a directory relative to the prefix, or the absolute <dir> itself.
function(varnel_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# <out> = the one-line description of a library in its .pc file.
function(varnel_description out library)
  set(notebook_model "domain identifiers, timestamps, revisions and reference links")
  set(wire_contract "command and query envelopes, access governance and job tickets")
  set(event_log "command log and domain event records")
  set(backend_relay "storage bridge from protocol envelopes to backend requests and audit records")
  set(wire_json "JSON decoding of commands, queries and contexts, JSON encoding of every record")
  set(dispatch "sending the bridge's requests over HTTP and keeping their audit records in SQLite")
  if(NOT DEFINED ${library})
    message(FATAL_ERROR "varnel_description: no description for library '${library}'")
  endif()
  set(${out} "varnel core: ${${library}}" PARENT_SCOPE)
endfunction()

# Writes and installs the .pc file of the library target <library> (varnel_<name>). Its Requires follow
# the library's links (varnel::<name> aliases) to the other libraries. The pkg-config modules of its own
# private dependencies (the target's VARNEL_PKGCONFIG_PRIVATE) are Requires of a static library, whose
# users must link them, and Requires.private of a shared one.
function(varnel_install_pkgconfig library)
  get_target_property(links ${library} VARNEL_LINKED_LIBRARIES)
  set(requires "")
  foreach(link IN LISTS links)
    get_target_property(linked_output ${link} OUTPUT_NAME)
    list(APPEND requires "${linked_output} = ${PROJECT_VERSION}")
  endforeach()
  get_target_property(private_modules ${library} VARNEL_PKGCONFIG_PRIVATE)
  set(requires_private "")
  if(private_modules)
    if(BUILD_SHARED_LIBS)
      set(requires_private "${private_modules}")
    else()
      list(APPEND requires ${private_modules})
    endif()
  endif()
  list(JOIN requires ", " requires)
  if(requires_private)
    list(JOIN requires_private ", " requires_private)
    set(requires_private "\nRequires.private: ${requires_private}")
  endif()
  get_target_property(output_name ${library} OUTPUT_NAME)
  get_target_property(export_name ${library} EXPORT_NAME)
  varnel_description(description ${export_name})

  varnel_path_to_prefix(path_to_prefix)
  varnel_pc_dir(pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  varnel_pc_dir(pc_libdir "${CMAKE_INSTALL_LIBDIR}")
  set(pc_file "${PROJECT_BINARY_DIR}/pkgconfig/${output_name}.pc")
  file(CONFIGURE OUTPUT "${pc_file}" @ONLY CONTENT [[
# SPDX-License-Identifier: MIT
prefix=${pcfiledir}/@path_to_prefix@
includedir=@pc_includedir@
libdir=@pc_libdir@

Name: @output_name@
Description: @description@ (C++23: compile with -std=c++23)
Version: @PROJECT_VERSION@
License: MIT
Requires: @requires@@requires_private@
Cflags: -I${includedir}
Libs: -L${libdir} -l@output_name@
]])
  install(FILES "${pc_file}" DESTINATION "${VARNEL_PKGCONFIG_INSTALL_DIR}" COMPONENT varnel_development)
endfunction()

function(varnel_install_package)
  get_property(libraries GLOBAL PROPERTY VARNEL_LIBRARIES)
  install(TARGETS ${libraries}
    EXPORT varnel_coreTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT varnel_development
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT varnel_development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT varnel_development
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT varnel_development)
  install(EXPORT varnel_coreTargets
    NAMESPACE varnel::
    DESTINATION "${VARNEL_CMAKE_INSTALL_DIR}"
    COMPONENT varnel_development)

  # Each library is a component of the package, by its exported name.
  set(VARNEL_COMPONENTS "")
  foreach(library IN LISTS libraries)
    get_target_property(export_name ${library} EXPORT_NAME)
    list(APPEND VARNEL_COMPONENTS ${export_name})
  endforeach()
  # A static wire_json exports its private link to simdjson, which the package must then find.
  if(TARGET varnel_wire_json AND NOT BUILD_SHARED_LIBS)
    set(VARNEL_NEEDS_SIMDJSON TRUE)
  else()
    set(VARNEL_NEEDS_SIMDJSON FALSE)
  endif()
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/varnel_coreConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/varnel_coreConfig.cmake"
    INSTALL_DESTINATION "${VARNEL_CMAKE_INSTALL_DIR}")
  # Before 1.0 a minor version may break the API, so only the same 0.MINOR is compatible: a request for
  # 0.0 or 0.2 is refused by 0.1.x. From 1.0 on the major version alone decides.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(compatibility SameMinorVersion)
  else()
    set(compatibility SameMajorVersion)
  endif()
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/varnel_coreConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY ${compatibility})
  install(FILES
      "${PROJECT_BINARY_DIR}/varnel_coreConfig.cmake"
      "${PROJECT_BINARY_DIR}/varnel_coreConfigVersion.cmake"
    DESTINATION "${VARNEL_CMAKE_INSTALL_DIR}"
    COMPONENT varnel_development)

  foreach(library IN LISTS libraries)
    varnel_install_pkgconfig(${library})
  endforeach()

  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT varnel_development)
  if(TARGET varnel_dispatch)
    varnel_install_dispatch()
  endif()
endfunction()

# The optional component "dispatch" (libcurl, SQLite): its own export set, loaded by
# find_package(varnel_core COMPONENTS dispatch), which then also finds CURL and SQLite3; a project that
# asks for the four libraries alone needs neither.
function(varnel_install_dispatch)
  install(TARGETS varnel_dispatch
    EXPORT varnel_coreDispatchTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT varnel_development
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT varnel_development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT varnel_development
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT varnel_development)
  install(EXPORT varnel_coreDispatchTargets
    NAMESPACE varnel::
    DESTINATION "${VARNEL_CMAKE_INSTALL_DIR}"
    COMPONENT varnel_development)
  varnel_install_pkgconfig(varnel_dispatch)
endfunction()
