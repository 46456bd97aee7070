#include "linop/constructors.h"

#include <memory>
#include <utility>

#include "linop/products.h"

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

LinearOperator aslinearoperator(const SparseMatrix& A) { return aslinearoperator(SparseMatrix(A)); }

LinearOperator aslinearoperator(SparseMatrix&& A) {
  // The operator takes over A's storage: no copy beyond the one its caller made.
  auto owned = std::make_shared<SparseMatrix>();
  owned->swap(A);
  std::shared_ptr<const SparseMatrix> a = std::move(owned);
  return LinearOperator(
      static_cast<int>(a->rows()), static_cast<int>(a->cols()),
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
  VecFn f = ZeroProduct{};
  return LinearOperator(m, n, f, f);
}

LinearOperator identity(int n) {
  VecFn f = IdentityProduct{};
  return LinearOperator(n, n, f, f);
}

LinearOperator diag(const Array& d) {
  VecFn f = DiagProduct{std::make_shared<const Array>(d)};  // r[i] = x[i]·d[i]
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

namespace {

// How block_diag applies one product function of a block: the named product
// functions in place, any other through the function on a copy of the segment.
enum class Kind { identity, zero, diag, general };

struct Applied {
  Kind kind = Kind::general;
  DiagProduct diag;  // for Kind::diag
};

// f maps cols entries to rows entries.
Applied applied(const VecFn& f, int rows, int cols) {
  if (f.target<IdentityProduct>() && rows == cols) return {Kind::identity, {}};
  if (f.target<ZeroProduct>()) return {Kind::zero, {}};
  const DiagProduct* p = f.target<DiagProduct>();
  if (p && rows == cols && p->d->size() == rows) return {Kind::diag, *p};
  return {};
}

struct Block {
  LinearOperator op;
  Applied forward;  // how op.matvec is applied
  Applied adjoint;  // how op.rmatvec is applied
};

using BlockList = std::vector<Block>;

// r.segment(p, rows) = f(x.segment(q, cols)), with f = the block's matvec
// (rows = m, cols = n) or rmatvec (rows = n, cols = m). Each case gives the
// entries that the copy–apply–copy-back would give, bit for bit.
inline void apply_block(const VecFn& f, const Applied& how, const Vector& x, Eigen::Index q,
                        int cols, Vector& r, Eigen::Index p, int rows) {
  switch (how.kind) {
    case Kind::identity:  // a copy of the segment
      r.segment(p, rows) = x.segment(q, rows);
      return;
    case Kind::zero:  // rows zeros (also when rows > cols)
      r.segment(p, rows).setZero();
      return;
    case Kind::diag:  // r[i] = x[i]·d[i]
      how.diag.apply(x.data() + q, r.data() + p);
      return;
    case Kind::general:
      break;
  }
  const Vector s = x.segment(q, cols);
  const Vector t = f(s);
  r.segment(p, rows) = t.head(rows);
}

// The forward product (adjoint false) or the adjoint product of a stack.
struct BlockDiagProduct {
  std::shared_ptr<const BlockList> list;
  int len;  // of the result: the stack's rows forward, its columns in adjoint
  bool adjoint;
  Vector operator()(const Vector& x) const {
    Vector r(len);  // every entry is written: the blocks cover 0 … len − 1
    Eigen::Index p = 0;  // rows passed
    Eigen::Index q = 0;  // columns passed
    for (const Block& b : *list) {
      if (adjoint)
        apply_block(b.op.rmatvec, b.adjoint, x, p, b.op.m, r, q, b.op.n);
      else
        apply_block(b.op.matvec, b.forward, x, q, b.op.n, r, p, b.op.m);
      p += b.op.m;
      q += b.op.n;
    }
    return r;
  }
};

}  // namespace

LinearOperator block_diag(const std::vector<LinearOperator>& ops) {
  auto list = std::make_shared<BlockList>();
  list->reserve(ops.size());
  int R = 0;
  int C = 0;
  for (const LinearOperator& op : ops) {
    R += op.m;
    C += op.n;
    // A block that is itself a block-diagonal operator contributes its blocks:
    // the same placement, one segment copy less per product.
    const BlockDiagProduct* f = op.matvec.target<BlockDiagProduct>();
    const BlockDiagProduct* a = op.rmatvec.target<BlockDiagProduct>();
    if (f && a && !f->adjoint && a->adjoint && f->list == a->list) {
      for (const Block& b : *f->list) list->push_back(b);
      continue;
    }
    list->push_back(Block{op, applied(op.matvec, op.m, op.n), applied(op.rmatvec, op.n, op.m)});
  }
  std::shared_ptr<const BlockList> blocks = std::move(list);
  return LinearOperator(R, C, BlockDiagProduct{blocks, R, false}, BlockDiagProduct{blocks, C, true});
}

}  // namespace korvan
