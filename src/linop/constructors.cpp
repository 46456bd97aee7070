#include "linop/constructors.h"

#include <memory>

namespace korvan {

LinearOperator aslinearoperator(const Matrix& A) {
  auto a = std::make_shared<const Matrix>(A);
  return LinearOperator(
      static_cast<int>(A.rows()), static_cast<int>(A.cols()),
      [a](const Vector& x) -> Vector {  // A·x
        if (a->rows() == 0 || a->cols() == 0) return Vector::Zero(a->rows());
        return (*a) * x;
      },
      [a](const Vector& y) -> Vector {  // Aᵀ·y, A read in place
        if (a->rows() == 0 || a->cols() == 0) return Vector::Zero(a->cols());
        return a->transpose() * y;
      });
}

LinearOperator aslinearoperator(const SparseMatrix& A) {
  auto a = std::make_shared<const SparseMatrix>(A);
  return LinearOperator(
      static_cast<int>(A.rows()), static_cast<int>(A.cols()),
      [a](const Vector& x) -> Vector {
        // r[i] = a_ij·x[j] + r[i], columns in order, entries in storage order
        const SparseMatrix& S = *a;
        Vector r = Vector::Zero(S.rows());
        const int* outer = S.outerIndexPtr();
        const int* inner = S.innerIndexPtr();
        const double* val = S.valuePtr();
        const int* nnz = S.innerNonZeroPtr();  // null when compressed
        double* pr = r.data();
        const double* px = x.data();
        for (Eigen::Index j = 0; j < S.outerSize(); ++j) {
          const int end = nnz ? outer[j] + nnz[j] : outer[j + 1];
          const double xj = px[j];
          for (int k = outer[j]; k < end; ++k) pr[inner[k]] = val[k] * xj + pr[inner[k]];
        }
        return r;
      },
      [a](const Vector& y) -> Vector {
        // r[j] = (Σ_k y[i_k]·a_k) + r[j] with r = 0 beforehand, the stored columns
        // read as rows of Aᵀ; every r[j] is written once, so r[j] = s + 0.0
        // stands for the zero fill (the same value, −0.0 + 0.0 = +0.0 included).
        const SparseMatrix& S = *a;
        Vector r(S.cols());
        const int* outer = S.outerIndexPtr();
        const int* inner = S.innerIndexPtr();
        const double* val = S.valuePtr();
        const int* nnz = S.innerNonZeroPtr();
        const double* py = y.data();
        double* pr = r.data();
        for (Eigen::Index j = 0; j < S.outerSize(); ++j) {
          const int end = nnz ? outer[j] + nnz[j] : outer[j + 1];
          double s = 0.0;
          for (int k = outer[j]; k < end; ++k) s = s + py[inner[k]] * val[k];
          pr[j] = s + 0.0;
        }
        return r;
      });
}

LinearOperator zero(int m, int n) {
  VecFn f = [](const Vector& x) -> Vector { return Vector::Zero(x.size()); };
  return LinearOperator(m, n, f, f);
}

LinearOperator identity(int n) {
  VecFn f = [](const Vector& x) -> Vector { return x; };
  return LinearOperator(n, n, f, f);
}

LinearOperator diag(const Array& d) {
  auto dd = std::make_shared<const Array>(d);
  VecFn f = [dd](const Vector& x) -> Vector {
    // r[i] = x[i]·d[i]
    const Eigen::Index n = dd->size();
    Vector r(n);
    for (Eigen::Index i = 0; i < n; ++i) r[i] = x[i] * (*dd)[i];
    return r;
  };
  const int n = static_cast<int>(d.size());
  return LinearOperator(n, n, f, f);
}

LinearOperator scalar(double v) {
  VecFn f = [v](const Vector& x) -> Vector {
    Vector r(1);
    r[0] = x[0] * v;
    return r;
  };
  return LinearOperator(1, 1, f, f);
}

LinearOperator block_diag(const std::vector<LinearOperator>& ops) {
  auto list = std::make_shared<const std::vector<LinearOperator>>(ops);
  int R = 0;
  int C = 0;
  for (const LinearOperator& op : ops) {
    R += op.m;
    C += op.n;
  }
  return LinearOperator(
      R, C,
      [list, R](const Vector& x) -> Vector {
        Vector r(R);  // every entry is written: the blocks cover 0 … R − 1
        int p = 0;
        int q = 0;
        for (const LinearOperator& op : *list) {
          Vector s = x.segment(q, op.n);
          Vector t = op.matvec(s);
          r.segment(p, op.m) = t.head(op.m);
          p += op.m;
          q += op.n;
        }
        return r;
      },
      [list, C](const Vector& y) -> Vector {
        Vector r(C);  // every entry is written: the blocks cover 0 … C − 1
        int p = 0;
        int q = 0;
        for (const LinearOperator& op : *list) {
          Vector s = y.segment(p, op.m);
          Vector t = op.rmatvec(s);
          r.segment(q, op.n) = t.head(op.n);
          p += op.m;
          q += op.n;
        }
        return r;
      });
}

}  // namespace korvan
