# The libraries as shared libraries: configures the source tree with BUILD_SHARED_LIBS=ON (libraries and
# install rules only), builds and installs it into a fresh prefix, checks the versioned SONAME files,
# then builds the find_package consumer against that prefix and runs it, checking that it loads the
# shared libraries. That install has no dispatch: NOT_BUILT_CONSUMER, which asks for it, must be refused
# with the option that builds it.
#
#   cmake -DSOURCE_DIR=... -DWORK=<scratch dir> -DGENERATOR=... -DCXX=... "-DCXX_FLAGS=..." -DBUILD_TYPE=...
#         -DLIBDIR=lib -DVERSION=0.1.0 -DSOVERSION=0.1 -DLIBRARIES=varnel_x,varnel_y
#         -DCONSUMER=<tests/package/find_package> -DRUN_CONSUMER=run_consumer.cmake
#         -DNOT_BUILT_CONSUMER=<tests/package/component_not_built> -P shared.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS SOURCE_DIR WORK GENERATOR CXX BUILD_TYPE LIBDIR VERSION SOVERSION LIBRARIES CONSUMER
                          RUN_CONSUMER NOT_BUILT_CONSUMER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "shared.cmake: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "," ";" LIBRARIES "${LIBRARIES}")

set(build "${WORK}/build")
set(stage "${WORK}/stage")
set(consumer "${WORK}/consumer")
file(REMOVE_RECURSE "${WORK}")

function(run)
  list(JOIN ARGN " " shown)
  message(STATUS "${shown}")
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" -DBUILD_SHARED_LIBS=ON
    -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_TOOLS=OFF -DVARNEL_BUILD_EXAMPLES=OFF -DVARNEL_INSTALL=ON
    -DVARNEL_BUILD_WIRE_JSON=ON)
run("${CMAKE_COMMAND}" --build "${build}")
run("${CMAKE_COMMAND}" --install "${build}" --prefix "${stage}")

find_program(READELF readelf REQUIRED)
foreach(library IN LISTS LIBRARIES)
  set(real "${stage}/${LIBDIR}/lib${library}.so.${VERSION}")
  foreach(file IN ITEMS "${real}" "${stage}/${LIBDIR}/lib${library}.so.${SOVERSION}" "${stage}/${LIBDIR}/lib${library}.so")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  if(EXISTS "${stage}/${LIBDIR}/lib${library}.a")
    message(FATAL_ERROR "a shared build installed the static lib${library}.a")
  endif()
  execute_process(COMMAND "${READELF}" -d "${real}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${library}\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "lib${library}.so.${VERSION} has not the SONAME lib${library}.so.${SOVERSION}:\n${dynamic}")
  endif()
  message(STATUS "lib${library}.so.${VERSION}: SONAME lib${library}.so.${SOVERSION}")
endforeach()

run("${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${consumer}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_PREFIX_PATH=${stage}")
run("${CMAKE_COMMAND}" --build "${consumer}")
execute_process(COMMAND "${READELF}" -d "${consumer}/consumer" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libvarnel_backend_relay\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "the consumer does not load libvarnel_backend_relay.so.${SOVERSION}:\n${dynamic}")
endif()

set(PROGRAM "${consumer}/consumer")
include("${RUN_CONSUMER}")

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${NOT_BUILT_CONSUMER}" -B "${WORK}/not_built" -G "${GENERATOR}"
                        "-DCMAKE_PREFIX_PATH=${stage}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "component dispatch was not built: configure the library with -DVARNEL_BUILD_DISPATCH=ON")
string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
if(status EQUAL 0 OR NOT said MATCHES "${expected}")
  message(FATAL_ERROR "asking a libraries-only install for dispatch did not fail with \"${expected}\":\n${out}${err}")
endif()
message(STATUS "a libraries-only install refuses dispatch, naming VARNEL_BUILD_DISPATCH")
