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

# The local deployment (deployment/local/serve.mjs, the shipped Convex functions on convex-test) for the
# end-to-end tests: node runs it, from the packages that scripts/deployment-deps.sh installs. The node is
# the one scripts/node.sh chooses: the pinned Node in build/node when it is installed (where the
# machine's own is older than 20), else the one on PATH.
set(VARNEL_PINNED_NODE "${PROJECT_SOURCE_DIR}/build/node/bin/node")
if(EXISTS "${VARNEL_PINNED_NODE}")
  set(VARNEL_NODE "${VARNEL_PINNED_NODE}" CACHE FILEPATH "The node that runs the local deployment" FORCE)
else()
  if(VARNEL_NODE AND NOT EXISTS "${VARNEL_NODE}")
    unset(VARNEL_NODE CACHE)
  endif()
  find_program(VARNEL_NODE NAMES node)
endif()

# varnel_local_deployment(<test target>): the target may start the local deployment
# (tests/backend/local_deployment.hpp). Without node the target is not built, and the configure step says so.
function(varnel_local_deployment target)
  varnel_local_backend(${target})
  target_compile_definitions(${target} PRIVATE
    VARNEL_LOCAL_DEPLOYMENT="${PROJECT_SOURCE_DIR}/deployment/local/serve.mjs"
    VARNEL_NODE="${VARNEL_NODE}")
endfunction()
