# Consumer that knows nothing but pkg-config: checks each library's .pc file (version and the Requires
# of the link graph), then compiles and links the consumer program with one compiler command built from
# `pkg-config --cflags --libs varnel_backend_relay`, and runs it.
#
#   cmake -DPKG_CONFIG=... -DPC_DIR=<stage>/lib/pkgconfig -DCXX=... "-DCXX_FLAGS=..." -DSOURCE=consumer.cpp
#         -DOUTPUT=<program> -DRUN_CONSUMER=run_consumer.cmake -P pkg_config.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS PKG_CONFIG PC_DIR CXX SOURCE OUTPUT RUN_CONSUMER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "pkg_config.cmake: ${variable} is not set")
  endif()
endforeach()

# The machine's own modules (libcurl, sqlite3), for the dispatch library's Requires.
execute_process(COMMAND "${PKG_CONFIG}" --variable pc_path pkg-config OUTPUT_VARIABLE system_pc_path
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# Only the staged files: nothing installed on the machine may satisfy a lookup.
set(ENV{PKG_CONFIG_LIBDIR} "${PC_DIR}")
unset(ENV{PKG_CONFIG_PATH})

function(pkg_config out)
  execute_process(COMMAND "${PKG_CONFIG}" ${ARGN} OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# <module>|<its direct requirements, sorted, comma-separated>
set(graph
  "varnel_notebook_model|"
  "varnel_wire_contract|"
  "varnel_event_log|varnel_notebook_model"
  "varnel_backend_relay|varnel_event_log,varnel_notebook_model,varnel_wire_contract")
foreach(row IN LISTS graph)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 module)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 1)
    list(GET fields 1 expected)
  endif()
  pkg_config(version --modversion ${module})
  if(NOT version STREQUAL "0.1.0")
    message(FATAL_ERROR "${module}: version '${version}', expected 0.1.0")
  endif()
  pkg_config(requires --print-requires ${module})
  string(REGEX REPLACE " *[<>=]+ *[0-9.]+" "" requires "${requires}")
  string(REPLACE "\n" ";" requires "${requires}")
  list(SORT requires)
  list(JOIN requires "," requires)
  if(NOT requires STREQUAL expected)
    message(FATAL_ERROR "${module} requires '${requires}', expected '${expected}'")
  endif()
endforeach()

pkg_config(flags --cflags --libs varnel_backend_relay)
message(STATUS "pkg-config --cflags --libs varnel_backend_relay: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
# The consumer's own strict warnings also cover the installed headers, which -I makes non-system.
set(command "${CXX}" -std=c++23 ${cxx_flags} -Wall -Wextra -Wpedantic -Werror "${SOURCE}" ${flags} -o "${OUTPUT}")
list(JOIN command " " shown)
message(STATUS "${shown}")
execute_process(COMMAND ${command} COMMAND_ERROR_IS_FATAL ANY)

set(PROGRAM "${OUTPUT}")
include("${RUN_CONSUMER}")

# The optional dispatch library, when staged: its .pc file names the backend_relay module and (static
# build) libcurl and sqlite3 from the machine, and its consumer builds from the flags alone.
if(EXISTS "${PC_DIR}/varnel_dispatch.pc" AND DEFINED DISPATCH_SOURCE)
  set(ENV{PKG_CONFIG_LIBDIR} "${PC_DIR}:${system_pc_path}")
  pkg_config(requires --print-requires varnel_dispatch)
  if(NOT requires MATCHES "varnel_backend_relay = 0\\.1\\.0")
    message(FATAL_ERROR "varnel_dispatch requires '${requires}', expected varnel_backend_relay = 0.1.0 among them")
  endif()
  pkg_config(flags --cflags --libs varnel_dispatch)
  message(STATUS "pkg-config --cflags --libs varnel_dispatch: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(PROGRAM "${OUTPUT}_dispatch")
  execute_process(
    COMMAND "${CXX}" -std=c++23 ${cxx_flags} -Wall -Wextra -Wpedantic -Werror "${DISPATCH_SOURCE}" ${flags} -o "${PROGRAM}"
    COMMAND_ERROR_IS_FATAL ANY)
  include("${RUN_CONSUMER}")
endif()
