# The numerical core of src/ as a static library, for the standalone builds of
# core_tests/ and bench/: the sources under cones/, linop/, deriv/ and lsqr/,
# compiled against the Eigen headers that RcppEigen ships (found through
# Rscript unless EIGEN_INCLUDE_DIR is given). R's headers are not on the
# include path, so the core cannot depend on R.
#
#   korvan_core_library(<target> <src dir>)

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

  file(GLOB sources CONFIGURE_DEPENDS
    ${src}/cones/*.cpp ${src}/linop/*.cpp ${src}/deriv/*.cpp ${src}/lsqr/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${src})
  target_include_directories(${target} SYSTEM PUBLIC ${EIGEN_INCLUDE_DIR})
endfunction()
