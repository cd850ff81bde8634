# Shared settings of every target the project builds.

# The one warning list, applied PRIVATE so that consumers never inherit it.
set(VARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)

function(varnel_warnings target)
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS} $<$<BOOL:${VARNEL_WERROR}>:-Werror>)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
endfunction()

# varnel_library(<name> DIR <include dir> SOURCES <src...> HEADERS <hdr...> [LINKS <targets...>])
# Declares one of the four libraries with its alias varnel::<name>. Each public header is compiled on its
# own by the all_verify_interface_header_sets target.
function(varnel_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;LINKS")
  add_library(${name} ${arg_SOURCES})
  add_library(varnel::${name} ALIAS ${name})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS include FILES ${arg_HEADERS})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_23)
  if(arg_LINKS)
    target_link_libraries(${name} PUBLIC ${arg_LINKS})
  endif()
  # Installed as libvarnel_<name>.a beside other libraries; varnel_<name> is also its pkg-config name.
  set_target_properties(${name} PROPERTIES
    VERIFY_INTERFACE_HEADER_SETS ON
    EXPORT_NAME ${name}
    OUTPUT_NAME varnel_${name}
    VARNEL_LINKED_LIBRARIES "${arg_LINKS}")
  varnel_warnings(${name})
  # The install rules (cmake/VarnelInstall.cmake) install every library declared here.
  set_property(GLOBAL APPEND PROPERTY VARNEL_LIBRARIES ${name})
endfunction()

# varnel_test(<name> SOURCES <src...> LINKS <targets...>)
function(varnel_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINKS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LINKS} GTest::gtest_main)
  varnel_warnings(${name})
  # Tests lean on designated initializers that leave members at their defaults.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  # g++ 12 at -O3 reports a -Wrestrict overlap inside libstdc++'s std::string assignment and
  # concatenation of short literals (a known false positive of that release), which the tests do a lot.
  target_compile_options(${name} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
