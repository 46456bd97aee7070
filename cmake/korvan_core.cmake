# The numerical core of src/ as a static library, for the standalone builds of
# core_tests/ and bench/, compiled against the Eigen headers that RcppEigen
# ships (found through Rscript unless EIGEN_INCLUDE_DIR is given). R's headers
# are not on the include path, so the core cannot depend on R.
#
# The sources are the ones the R package builds: the OBJECTS list of
# src/Makevars, less RcppExports.o, routines.o and r_interface/ (the code that
# knows R). Configuring stops when a .cpp file under a core folder of src/ is
# missing from that list, so a new core file cannot be tested here and left
# out of the package.
#
#   korvan_core_library(<target> <src dir>)

# Core sources (absolute paths) named by the OBJECTS list of <src>/Makevars.
function(korvan_core_sources out src)
  set(makevars ${src}/Makevars)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makevars})
  file(READ ${makevars} text)
  string(REGEX REPLACE "\\\\\r?\n" " " text "${text}")  # join continued lines
  if(NOT text MATCHES "(^|\n)OBJECTS[ \t]*=([^\n]*)")
    message(FATAL_ERROR "${makevars} has no OBJECTS list")
  endif()
  string(REGEX REPLACE "[ \t]+" ";" objects "${CMAKE_MATCH_2}")
  set(sources)
  foreach(object IN LISTS objects)
    if(object STREQUAL "" OR NOT object MATCHES "/" OR object MATCHES "^r_interface/")
      continue()
    endif()
    string(REGEX REPLACE "\\.o$" ".cpp" source "${object}")
    if(NOT EXISTS ${src}/${source})
      message(FATAL_ERROR "${makevars} lists ${object}, but ${src}/${source} does not exist")
    endif()
    list(APPEND sources ${src}/${source})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${makevars} lists no core objects")
  endif()

  file(GLOB_RECURSE present CONFIGURE_DEPENDS ${src}/*.cpp)
  foreach(file IN LISTS present)
    file(RELATIVE_PATH relative ${src} ${file})
    if(relative MATCHES "/" AND NOT relative MATCHES "^r_interface/" AND
       NOT file IN_LIST sources)
      message(FATAL_ERROR "src/${relative} is not in the OBJECTS list of ${makevars}: "
                          "the R package would not build it")
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(korvan_core_library target src)
  if(NOT EIGEN_INCLUDE_DIR)
    execute_process(
      COMMAND Rscript -e "cat(system.file('include', package = 'RcppEigen'))"
      OUTPUT_VARIABLE EIGEN_INCLUDE_DIR
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT EXISTS "${EIGEN_INCLUDE_DIR}/Eigen/Dense")
    message(FATAL_ERROR "Eigen headers not found (RcppEigen installed?): '${EIGEN_INCLUDE_DIR}'")
  endif()
  message(STATUS "Eigen from ${EIGEN_INCLUDE_DIR}")

  korvan_core_sources(sources ${src})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${src})
  target_include_directories(${target} SYSTEM PUBLIC ${EIGEN_INCLUDE_DIR})
endfunction()
