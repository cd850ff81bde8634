# The local backend (tests/backend/convex_backend.py) for the tests that send: python3 runs it.
find_program(VARNEL_PYTHON NAMES python3 REQUIRED)

# varnel_local_backend(<test target>): the target may start the local backend (tests/backend/local_backend.hpp).
function(varnel_local_backend target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/backend)
  target_compile_definitions(${target} PRIVATE
    VARNEL_LOCAL_BACKEND="${PROJECT_SOURCE_DIR}/tests/backend/convex_backend.py"
    VARNEL_PYTHON="${VARNEL_PYTHON}")
endfunction()

# The local backend's own tests: how it reads HTTP requests, what it refuses, its faults and its record.
add_test(NAME LocalBackend.ReadsRequestsInjectsFaultsAndKeepsItsRecord
  COMMAND ${VARNEL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/backend/backend_test.py)
set_tests_properties(LocalBackend.ReadsRequestsInjectsFaultsAndKeepsItsRecord PROPERTIES TIMEOUT 300)
