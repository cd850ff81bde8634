# The third-party packages of the optional parts, found before any of them is added. The four core
# libraries need none: with VARNEL_BUILD_TESTS, VARNEL_BUILD_TOOLS, VARNEL_BUILD_WIRE_JSON,
# VARNEL_BUILD_FUZZ and VARNEL_BUILD_BENCH off a
# configure needs nothing but a compiler and CMake. With one of them on, every missing package is named
# in one message, with the option that needs it and the Debian package that provides it.
#
#   option                 needs (Debian package)
#   VARNEL_BUILD_TESTS     GoogleTest (libgtest-dev), nlohmann-json (nlohmann-json3-dev), pkg-config
#   VARNEL_BUILD_TOOLS     nlohmann-json (nlohmann-json3-dev), and VARNEL_BUILD_WIRE_JSON and
#                          VARNEL_BUILD_DISPATCH on
#   VARNEL_BUILD_WIRE_JSON nlohmann-json (nlohmann-json3-dev) and simdjson (libsimdjson-dev) to build the
#                          library; its users need simdjson's shared library (libsimdjson14), and with a
#                          static build its CMake package too; on by default with the tool, the tests,
#                          the fuzzers and the benchmarks
#   VARNEL_BUILD_DISPATCH  libcurl (libcurl4-openssl-dev), SQLite (libsqlite3-dev), nlohmann-json, and
#                          VARNEL_BUILD_WIRE_JSON on; its tests also python3 and openssl (the local test
#                          backend)
#   VARNEL_BUILD_FUZZ      nlohmann-json (nlohmann-json3-dev); the fuzz preset's clang-19 and
#                          libclang-rt-19-dev
#   VARNEL_BUILD_BENCH     nlohmann-json, Google Benchmark (libbenchmark-dev), RapidJSON (rapidjson-dev),
#                          simdjson (libsimdjson-dev)
#   VARNEL_BUILD_EXAMPLES, VARNEL_INSTALL, BUILD_SHARED_LIBS: nothing

# varnel_need(<var> <what> <debian package> <option>): records that <option> needs <what> when <var> is
# false (the caller has just looked for it).
macro(varnel_need found what debian option)
  if(NOT ${found})
    list(APPEND varnel_missing "  ${what} (Debian package ${debian}), needed by ${option}")
    list(APPEND varnel_missing_options ${option})
  endif()
endmacro()

function(varnel_find_dependencies)
  set(varnel_missing "")
  set(varnel_missing_options "")

  set(json_users "")
  foreach(option IN ITEMS VARNEL_BUILD_TESTS VARNEL_BUILD_TOOLS VARNEL_BUILD_WIRE_JSON VARNEL_BUILD_DISPATCH
                          VARNEL_BUILD_FUZZ VARNEL_BUILD_BENCH)
    if(${option})
      list(APPEND json_users ${option})
    endif()
  endforeach()
  if(json_users)
    find_package(nlohmann_json 3 CONFIG QUIET)
    list(JOIN json_users ", " json_users)
    varnel_need(nlohmann_json_FOUND "nlohmann-json 3" nlohmann-json3-dev "${json_users}")
  endif()
  if(VARNEL_BUILD_TESTS)
    find_package(GTest CONFIG QUIET)
    varnel_need(GTest_FOUND "GoogleTest" libgtest-dev VARNEL_BUILD_TESTS)
    find_program(VARNEL_PKG_CONFIG pkg-config)
    varnel_need(VARNEL_PKG_CONFIG "pkg-config" pkg-config VARNEL_BUILD_TESTS)
  endif()
  if(VARNEL_BUILD_WIRE_JSON OR VARNEL_BUILD_BENCH)
    find_package(simdjson CONFIG QUIET)
    varnel_need(simdjson_FOUND "simdjson" libsimdjson-dev VARNEL_BUILD_WIRE_JSON)
  endif()
  if(VARNEL_BUILD_DISPATCH)
    find_package(CURL QUIET)
    varnel_need(CURL_FOUND "libcurl" libcurl4-openssl-dev VARNEL_BUILD_DISPATCH)
    find_package(SQLite3 QUIET)
    varnel_need(SQLite3_FOUND "SQLite" libsqlite3-dev VARNEL_BUILD_DISPATCH)
  endif()
  # The parts that are built over the optional libraries.
  foreach(user_and_library IN ITEMS TOOLS:WIRE_JSON TOOLS:DISPATCH TESTS:WIRE_JSON FUZZ:WIRE_JSON BENCH:WIRE_JSON)
    string(REPLACE ":" ";" pair "${user_and_library}")
    list(GET pair 0 user)
    list(GET pair 1 library)
    if(VARNEL_BUILD_${user} AND NOT VARNEL_BUILD_${library})
      list(APPEND varnel_missing "  the library of VARNEL_BUILD_${library}=ON, needed by VARNEL_BUILD_${user}")
      list(APPEND varnel_missing_options VARNEL_BUILD_${user})
    endif()
  endforeach()
  if(VARNEL_BUILD_BENCH)
    find_package(benchmark QUIET)
    varnel_need(benchmark_FOUND "Google Benchmark" libbenchmark-dev VARNEL_BUILD_BENCH)
    find_package(RapidJSON QUIET)
    varnel_need(RapidJSON_FOUND "RapidJSON" rapidjson-dev VARNEL_BUILD_BENCH)
  endif()

  if(varnel_missing)
    list(JOIN varnel_missing "\n" missing)
    string(REPLACE ", " ";" varnel_missing_options "${varnel_missing_options}")
    list(REMOVE_DUPLICATES varnel_missing_options)
    set(off "")
    foreach(option IN LISTS varnel_missing_options)
      string(APPEND off " -D${option}=OFF")
    endforeach()
    message(FATAL_ERROR "varnel core: missing dependencies of the optional parts:\n${missing}\n"
                        "Install them (`bash scripts/install-deps.sh` installs all on Debian), or configure "
                        "with${off}; the libraries themselves need none.")
  endif()
endfunction()
