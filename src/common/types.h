// Shared numerical types of the korvan core. Plain C++17 on Eigen: nothing in
// the core includes R or Rcpp.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

namespace korvan {

/// Dense column vector of doubles.
using Vector = Eigen::VectorXd;
/// Dense column-major matrix of doubles.
using Matrix = Eigen::MatrixXd;
/// Compressed-sparse-column matrix with 32-bit signed indices (the layout of
/// R's dgCMatrix).
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
/// Read-only reference to a compressed sparse matrix: binds to a
/// SparseMatrix or to a map of one (an R dgCMatrix in place) without a copy.
using SparseRef = Eigen::Ref<const SparseMatrix, Eigen::StandardCompressedFormat>;
/// Dense column of doubles with element-wise arithmetic.
using Array = Eigen::ArrayXd;
/// Fixed-size 3-vector: one point of an exponential cone.
using Vector3 = Eigen::Vector3d;

}  // namespace korvan
