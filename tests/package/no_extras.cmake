# A parent project that builds the libraries from source gets the libraries only: no tests, examples,
# tools, benchmarks, fuzzers or install rules of theirs.
foreach(option IN ITEMS VARNEL_BUILD_TESTS VARNEL_BUILD_EXAMPLES VARNEL_BUILD_TOOLS VARNEL_BUILD_BENCH
                        VARNEL_BUILD_FUZZ VARNEL_INSTALL)
  if(${option})
    message(FATAL_ERROR "${option} is ON in a parent project; it must default to OFF there")
  endif()
endforeach()
foreach(target IN ITEMS varnel::notebook_model varnel::wire_contract varnel::event_log varnel::backend_relay)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${target} is missing")
  endif()
endforeach()
