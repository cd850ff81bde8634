# Shared settings of every target the project builds.

# The one warning list, applied PRIVATE so that consumers never inherit it.
set(VARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)

function(varnel_warnings target)
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS} $<$<BOOL:${VARNEL_WERROR}>:-Werror>)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
endfunction()

# varnel_library(<name> SOURCES <src...> HEADERS <hdr...> [LINKS <targets...>])
# Declares one of the libraries. Inside the tree its target is varnel_<name>, so that a parent project
# that adds this one by add_subdirectory or FetchContent may have a target <name> of its own; users name
# it by its alias varnel::<name>, which is also its exported name. Each library also gets a generated
# header <name>/version.hpp (VARNEL_<NAME>_VERSION_MAJOR, _MINOR, _PATCH, _STRING and <name>::kVersion)
# with the project's version. Each public header is compiled on its own by the
# all_verify_interface_header_sets target.
function(varnel_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;LINKS")
  set(target varnel_${name})
  add_library(${target} ${arg_SOURCES})
  add_library(varnel::${name} ALIAS ${target})

  set(generated "${PROJECT_BINARY_DIR}/generated/${name}/include")
  set(VARNEL_VERSION_LIBRARY ${name})
  string(TOUPPER "VARNEL_${name}" VARNEL_VERSION_PREFIX)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.hpp.in" "${generated}/${name}/version.hpp" @ONLY)

  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS include "${generated}"
    FILES ${arg_HEADERS} "${generated}/${name}/version.hpp")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${generated}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_23)
  if(arg_LINKS)
    target_link_libraries(${target} PUBLIC ${arg_LINKS})
  endif()
  # Installed as libvarnel_<name>.a (or .so) beside other libraries; varnel_<name> is also its pkg-config
  # name. A shared build gets a versioned SONAME: before 1.0 a minor version may break the ABI, so the
  # SONAME carries MAJOR.MINOR (libvarnel_<name>.so.0.1); from 1.0 on the major version alone.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(soversion "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  else()
    set(soversion "${PROJECT_VERSION_MAJOR}")
  endif()
  set_target_properties(${target} PROPERTIES
    VERIFY_INTERFACE_HEADER_SETS ON
    EXPORT_NAME ${name}
    OUTPUT_NAME varnel_${name}
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${soversion}"
    VARNEL_LINKED_LIBRARIES "${arg_LINKS}")
  varnel_warnings(${target})
  # The install rules (cmake/VarnelInstall.cmake) install every library declared here.
  set_property(GLOBAL APPEND PROPERTY VARNEL_LIBRARIES ${target})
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
