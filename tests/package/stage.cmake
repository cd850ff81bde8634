# Installs the build tree BUILD_DIR into a fresh STAGE prefix and checks that every file a consumer needs
# is there: each header of EXPECTED_HEADERS (relative to the include directory, detail/ ones included),
# each library of EXPECTED_LIBRARIES, the CMake package files, one pkg-config file per library and the
# licence, and each file of the optional EXTRA_FILES (relative to the prefix: the tool and its man page).
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -DINCLUDEDIR=include -DLIBDIR=lib -DDOCDIR=share/doc/varnel_core
#         -DEXPECTED_HEADERS=a.hpp,b.hpp -DEXPECTED_LIBRARIES=varnel_x,varnel_y -P stage.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS BUILD_DIR STAGE INCLUDEDIR LIBDIR DOCDIR EXPECTED_HEADERS EXPECTED_LIBRARIES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "stage.cmake: ${variable} is not set")
  endif()
endforeach()

string(REPLACE "," ";" EXPECTED_HEADERS "${EXPECTED_HEADERS}")
string(REPLACE "," ";" EXPECTED_LIBRARIES "${EXPECTED_LIBRARIES}")

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)

set(expected "")
foreach(header IN LISTS EXPECTED_HEADERS)
  list(APPEND expected "${INCLUDEDIR}/${header}")
endforeach()
foreach(library IN LISTS EXPECTED_LIBRARIES)
  list(APPEND expected "${LIBDIR}/lib${library}.a" "${LIBDIR}/pkgconfig/${library}.pc")
endforeach()
list(APPEND expected
  "${LIBDIR}/cmake/varnel_core/varnel_coreConfig.cmake"
  "${LIBDIR}/cmake/varnel_core/varnel_coreConfigVersion.cmake"
  "${LIBDIR}/cmake/varnel_core/varnel_coreTargets.cmake"
  "${DOCDIR}/LICENSE")
if(DEFINED EXTRA_FILES)
  string(REPLACE "," ";" EXTRA_FILES "${EXTRA_FILES}")
  list(APPEND expected ${EXTRA_FILES})
endif()

set(missing "")
foreach(file IN LISTS expected)
  if(NOT EXISTS "${STAGE}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "not installed under ${STAGE}:\n  ${missing}")
endif()
list(LENGTH expected count)
message(STATUS "installed into ${STAGE}: all ${count} expected files present")
