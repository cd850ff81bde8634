# Runs a built consumer PROGRAM and requires its success line. With NO_INSTALL_FROM (a consumer build
# tree), also installs that tree into a scratch prefix and requires that nothing of the libraries'
# appears there: a parent project must not inherit their install rules.
#
#   cmake -DPROGRAM=... [-DNO_INSTALL_FROM=<consumer build dir>] -P run_consumer.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message(STATUS "${PROGRAM}:\n${output}")
if(NOT result EQUAL 0 OR NOT output MATCHES "varnel consumer: ok\n")
  message(FATAL_ERROR "consumer failed (exit ${result})")
endif()

if(DEFINED NO_INSTALL_FROM)
  set(scratch "${NO_INSTALL_FROM}/install-check")
  file(REMOVE_RECURSE "${scratch}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${NO_INSTALL_FROM}" --prefix "${scratch}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE installed RELATIVE "${scratch}" "${scratch}/*")
  if(installed)
    message(FATAL_ERROR "the parent project installed files of the libraries: ${installed}")
  endif()
endif()
