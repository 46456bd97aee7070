#include "kkt/sparse_lu.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <Eigen/OrderingMethods>

#include "common/interrupt.h"

namespace korvan {

bool LuOrdering::fits(const SparseRef& S) const {
  if (S.rows() != n || S.cols() != n) return false;
  const int* so = S.outerIndexPtr();
  if (!std::equal(outer.begin(), outer.end(), so)) return false;
  return std::equal(inner.begin(), inner.end(), S.innerIndexPtr());
}

bool LuOrdering::covers(const SparseRef& S) const {
  if (S.rows() != n || S.cols() != n) return false;
  const int* so = S.outerIndexPtr();
  const int* si = S.innerIndexPtr();
  for (int j = 0; j < n; ++j) {
    // both columns' rows ascending: walk them together
    int q = outer[static_cast<std::size_t>(j)];
    const int qend = outer[static_cast<std::size_t>(j) + 1];
    for (int t = so[j]; t < so[j + 1]; ++t) {
      while (q < qend && inner[static_cast<std::size_t>(q)] < si[t]) ++q;
      if (q == qend || inner[static_cast<std::size_t>(q)] != si[t]) return false;
      ++q;
    }
  }
  return true;
}

SparseMatrix pattern_union(const LuOrdering& order, const SparseRef& S) {
  const int n = static_cast<int>(S.cols());
  const int* so = S.outerIndexPtr();
  const int* si = S.innerIndexPtr();
  std::vector<int> outer(static_cast<std::size_t>(n) + 1, 0), inner;
  inner.reserve(order.inner.size() + static_cast<std::size_t>(so[n]));
  for (int j = 0; j < n; ++j) {
    int q = order.outer[static_cast<std::size_t>(j)];
    const int qend = order.outer[static_cast<std::size_t>(j) + 1];
    int t = so[j];
    while (q < qend || t < so[j + 1]) {
      const int a = q < qend ? order.inner[static_cast<std::size_t>(q)] : INT_MAX;
      const int b = t < so[j + 1] ? si[t] : INT_MAX;
      inner.push_back(std::min(a, b));
      if (a <= b) ++q;
      if (b <= a) ++t;
    }
    if (inner.size() > static_cast<std::size_t>(INT_MAX))
      throw std::length_error("the union of two patterns holds more than 2^31 - 1 entries");
    outer[static_cast<std::size_t>(j) + 1] = static_cast<int>(inner.size());
  }
  const std::vector<double> ones(inner.size(), 1.0);
  return Eigen::Map<const SparseMatrix>(n, n, static_cast<int>(inner.size()), outer.data(),
                                        inner.data(), ones.data());
}

namespace {

using Permutation = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

// The rows of S's pattern: row i holds the columns cols[start[i] .. start[i + 1]).
struct RowPattern {
  std::vector<int> start;
  std::vector<int> cols;
};

RowPattern rows_of(const SparseRef& S) {
  const int n = static_cast<int>(S.cols());
  const int* outer = S.outerIndexPtr();
  const int* inner = S.innerIndexPtr();
  RowPattern R;
  R.start.assign(static_cast<std::size_t>(S.rows()) + 1, 0);
  for (int q = 0; q < outer[n]; ++q) ++R.start[static_cast<std::size_t>(inner[q]) + 1];
  for (std::size_t i = 0; i + 1 < R.start.size(); ++i) R.start[i + 1] += R.start[i];
  R.cols.resize(static_cast<std::size_t>(outer[n]));
  std::vector<int> next(R.start.begin(), R.start.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int q = outer[j]; q < outer[j + 1]; ++q)
      R.cols[static_cast<std::size_t>(next[static_cast<std::size_t>(inner[q])]++)] = j;
  return R;
}

// A lower triangle of pattern, with its diagonal, built column by column.
class LowerPattern {
 public:
  explicit LowerPattern(int n) : n_(n), mark_(static_cast<std::size_t>(n), -1) {
    outer_.reserve(static_cast<std::size_t>(n) + 1);
    outer_.push_back(0);
  }
  // Starts column j (with its diagonal).
  void begin(int j) {
    column_.clear();
    add(j, j);
  }
  void add(int i, int j) {
    if (i >= j && mark_[static_cast<std::size_t>(i)] != j) {
      mark_[static_cast<std::size_t>(i)] = j;
      column_.push_back(i);
    }
  }
  void end() {
    std::sort(column_.begin(), column_.end());
    inner_.insert(inner_.end(), column_.begin(), column_.end());
    outer_.push_back(static_cast<int>(inner_.size()));
    interruption_point(static_cast<double>(column_.size()) * 8);
  }
  std::size_t size() const { return inner_.size(); }
  SparseMatrix matrix() const {
    const std::vector<double> ones(inner_.size(), 1.0);
    return Eigen::Map<const SparseMatrix>(n_, n_, static_cast<int>(inner_.size()), outer_.data(),
                                          inner_.data(), ones.data());
  }

 private:
  int n_;
  std::vector<int> mark_, outer_, inner_, column_;
};

// The largest lower triangle (L entries, L ≥ n with the diagonal)
// minimum_degree() takes: Eigen's minimum degree works on the full pattern
// (below 2·L entries) with a fifth more room and 2·n more, in 32-bit indices:
// below 4.4·L.
constexpr std::size_t kMaxLower = static_cast<std::size_t>(INT_MAX) / 9 * 2;

// Minimum degree (Eigen's approximate minimum degree) of a symmetric pattern
// given by its lower triangle with the diagonal: q[k] is the k-th node.
std::vector<int> minimum_degree(const SparseMatrix& lower) {
  Eigen::AMDOrdering<int> amd;
  Permutation perm;
  amd(lower.selfadjointView<Eigen::Lower>(), perm);
  return std::vector<int>(perm.indices().data(), perm.indices().data() + perm.indices().size());
}

std::vector<int> natural_order(int n) {
  std::vector<int> q(static_cast<std::size_t>(n));
  std::iota(q.begin(), q.end(), 0);
  return q;
}

// S + Sᵀ with the diagonal, as its lower triangle (a matrix too large for it
// keeps its natural order: its factor would pass any budget anyway).
std::vector<int> order_symmetric(const SparseRef& S) {
  const int n = static_cast<int>(S.cols());
  const int* outer = S.outerIndexPtr();
  const int* inner = S.innerIndexPtr();
  if (static_cast<std::size_t>(outer[n]) + static_cast<std::size_t>(n) > kMaxLower)
    return natural_order(n);
  const RowPattern R = rows_of(S);
  LowerPattern C(n);
  for (int j = 0; j < n; ++j) {
    C.begin(j);
    for (int q = outer[j]; q < outer[j + 1]; ++q) C.add(inner[q], j);
    for (int t = R.start[static_cast<std::size_t>(j)]; t < R.start[static_cast<std::size_t>(j) + 1]; ++t)
      C.add(R.cols[static_cast<std::size_t>(t)], j);
    C.end();
  }
  return minimum_degree(C.matrix());
}

std::vector<int> order_colamd(const SparseRef& S) {
  const int n = static_cast<int>(S.cols());
  SparseMatrix A = S;
  Eigen::COLAMDOrdering<int> colamd;
  Permutation perm;
  colamd(A, perm);
  // (COLAMD's permutation takes a column to its place in the order)
  std::vector<int> q(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) q[static_cast<std::size_t>(perm.indices()[j])] = j;
  return q;
}

std::vector<int> order_normal_equations(const SparseRef& S) {
  const int n = static_cast<int>(S.cols());
  const int* outer = S.outerIndexPtr();
  const int* inner = S.innerIndexPtr();
  const RowPattern R = rows_of(S);
  // a row of more than `dense` entries would make SᵀS dense: it is left out
  // of the pattern the order is made for (its columns still meet in L and U,
  // late in the order, where minimum degree puts the columns it leaves dense)
  const int dense = std::min(n - 2, std::max(16, static_cast<int>(10 * std::sqrt(double(n)))));
  const std::size_t limit = std::min(
      kMaxLower, 16 * static_cast<std::size_t>(outer[n]) + (static_cast<std::size_t>(1) << 24));
  LowerPattern C(n);
  for (int j = 0; j < n; ++j) {
    C.begin(j);
    for (int q = outer[j]; q < outer[j + 1]; ++q) {
      const int i = inner[q];
      const int a = R.start[static_cast<std::size_t>(i)], b = R.start[static_cast<std::size_t>(i) + 1];
      if (b - a > dense) continue;
      for (int t = a; t < b; ++t) C.add(R.cols[static_cast<std::size_t>(t)], j);
    }
    C.end();
    // SᵀS of a matrix with many rows just under the threshold can be far
    // larger than S: past 16 times S's entries (and 2^24; and past what
    // 32-bit indices hold) the order is made on S + Sᵀ instead, so that the
    // analysis' memory stays within a small multiple of S's
    if (C.size() > limit) return order_symmetric(S);
  }
  return minimum_degree(C.matrix());
}

// Room for `need` entries in v, growing geometrically but never past `cap`.
template <class T>
void reserve_for(std::vector<T>& v, std::size_t need, std::size_t cap) {
  if (need <= v.capacity()) return;
  v.reserve(std::max(need, std::min(2 * v.capacity(), cap)));
}

}  // namespace

std::shared_ptr<const LuOrdering> lu_ordering(const SparseRef& S, LuOrderingMethod method) {
  auto o = std::make_shared<LuOrdering>();
  const int n = static_cast<int>(S.cols());
  o->n = n;
  o->method = method;
  o->outer.assign(S.outerIndexPtr(), S.outerIndexPtr() + n + 1);
  o->inner.assign(S.innerIndexPtr(), S.innerIndexPtr() + S.outerIndexPtr()[n]);
  if (n == 0) return o;
  switch (method) {
    case LuOrderingMethod::normal_equations:
      o->q = order_normal_equations(S);
      break;
    case LuOrderingMethod::symmetric:
      o->q = order_symmetric(S);
      break;
    case LuOrderingMethod::colamd:
      o->q = order_colamd(S);
      break;
    case LuOrderingMethod::natural:
      o->q = natural_order(n);
      break;
  }
  return o;
}

SparseLu sparse_lu(const SparseRef& S, const LuOrdering& ordering, double max_entries,
                   double pivot_tol) {
  const int n = static_cast<int>(S.cols());
  const int* Sp = S.outerIndexPtr();
  const int* Si = S.innerIndexPtr();
  const double* Sx = S.valuePtr();
  const int* q = ordering.q.data();
  SparseLu out;
  // (row and column indices of 32 bits: a factor of more than INT_MAX entries
  // is too large whatever the budget)
  const std::int64_t cap = !(max_entries > 0) ? 0
                           : max_entries >= static_cast<double>(INT_MAX)
                               ? static_cast<std::int64_t>(INT_MAX)
                               : static_cast<std::int64_t>(max_entries);
  const std::size_t ucap = static_cast<std::size_t>(cap);
  std::vector<int> Lp(static_cast<std::size_t>(n) + 1, 0), Up(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> Li, Ui;
  std::vector<double> Lx, Ux;
  {
    const std::size_t guess = std::min(ucap, static_cast<std::size_t>(Sp[n]) + n);
    Li.reserve(guess);
    Lx.reserve(guess);
    Ui.reserve(guess);
    Ux.reserve(guess);
  }
  // pinv[i]: the step at which row i became pivotal (−1: not yet); mark[i] ==
  // k: row i is in the pattern of step k; xi[top .. n): that pattern, in
  // topological order; stack and pos: the depth-first search's path and the
  // next entry of L to look at on each level
  std::vector<int> pinv(static_cast<std::size_t>(n), -1), mark(static_cast<std::size_t>(n), -1);
  std::vector<int> xi(static_cast<std::size_t>(n)), stack(static_cast<std::size_t>(n)),
      pos(static_cast<std::size_t>(n));
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  const auto first_below = [&](int row) {
    const int J = pinv[static_cast<std::size_t>(row)];
    return J < 0 ? 0 : Lp[static_cast<std::size_t>(J)] + 1;  // (past L's unit diagonal)
  };
  for (int k = 0; k < n; ++k) {
    Lp[static_cast<std::size_t>(k)] = static_cast<int>(Li.size());
    Up[static_cast<std::size_t>(k)] = static_cast<int>(Ui.size());
    const int col = q[k];
    // the pattern of L⁻¹·S(:, col): the rows reached from the column's
    // entries through the graph of L (row j of a pivot step J leads to the
    // rows of L's column J), each put before the rows it leads to
    int top = n;
    for (int t = Sp[col]; t < Sp[col + 1]; ++t) {
      const int root = Si[t];
      if (mark[static_cast<std::size_t>(root)] == k) continue;
      mark[static_cast<std::size_t>(root)] = k;
      int head = 0;
      stack[0] = root;
      pos[0] = first_below(root);
      while (head >= 0) {
        const int j = stack[static_cast<std::size_t>(head)];
        const int J = pinv[static_cast<std::size_t>(j)];
        bool deeper = false;
        if (J >= 0) {
          const int end = Lp[static_cast<std::size_t>(J) + 1];
          for (int p = pos[static_cast<std::size_t>(head)]; p < end; ++p) {
            const int i = Li[static_cast<std::size_t>(p)];
            if (mark[static_cast<std::size_t>(i)] == k) continue;
            mark[static_cast<std::size_t>(i)] = k;
            pos[static_cast<std::size_t>(head)] = p + 1;
            ++head;
            stack[static_cast<std::size_t>(head)] = i;
            pos[static_cast<std::size_t>(head)] = first_below(i);
            deeper = true;
            break;
          }
        }
        if (!deeper) {
          --head;
          xi[static_cast<std::size_t>(--top)] = j;
        }
      }
    }
    // x = L⁻¹·S(:, col) on that pattern
    double work = 4.0 * (n - top) + (Sp[col + 1] - Sp[col]);
    for (int t = Sp[col]; t < Sp[col + 1]; ++t) x[static_cast<std::size_t>(Si[t])] += Sx[t];
    for (int px = top; px < n; ++px) {
      const int j = xi[static_cast<std::size_t>(px)];
      const int J = pinv[static_cast<std::size_t>(j)];
      const double xj = x[static_cast<std::size_t>(j)];
      if (J < 0 || xj == 0) continue;
      const int end = Lp[static_cast<std::size_t>(J) + 1];
      for (int p = Lp[static_cast<std::size_t>(J)] + 1; p < end; ++p)
        x[static_cast<std::size_t>(Li[static_cast<std::size_t>(p)])] -= Lx[static_cast<std::size_t>(p)] * xj;
      work += 2.0 * (end - Lp[static_cast<std::size_t>(J)]);
    }
    // the pivot: the largest candidate among the rows not yet pivotal
    int ipiv = -1;
    double a = -1;
    std::int64_t count = 1;  // the column's entries of L and U (U's diagonal, L's unit one)
    for (int px = top; px < n; ++px) {
      const int i = xi[static_cast<std::size_t>(px)];
      const double v = x[static_cast<std::size_t>(i)];
      if (v != 0) ++count;
      if (pinv[static_cast<std::size_t>(i)] < 0) {
        const double t = std::fabs(v);
        if (t > a) {
          a = t;
          ipiv = i;
        }
      }
    }
    const std::int64_t made = static_cast<std::int64_t>(Li.size()) + static_cast<std::int64_t>(Ui.size());
    const bool zero = ipiv < 0 || !(a > 0);
    if (zero || made + count > cap) {
      out.status = zero ? LuStatus::zero_pivot : LuStatus::too_large;
      out.entries = zero ? made : made + count;
      out.step = k;
      return out;
    }
    // the diagonal candidate, when within pivot_tol of the largest; one that
    // is exactly zero never is (pivot_tol = 0, or pivot_tol·a underflowing)
    if (pivot_tol < 1 && pinv[static_cast<std::size_t>(col)] < 0 &&
        mark[static_cast<std::size_t>(col)] == k && x[static_cast<std::size_t>(col)] != 0 &&
        std::fabs(x[static_cast<std::size_t>(col)]) >= pivot_tol * a)
      ipiv = col;
    const double pivot = x[static_cast<std::size_t>(ipiv)];
    reserve_for(Ui, Ui.size() + static_cast<std::size_t>(count), ucap);
    reserve_for(Ux, Ux.size() + static_cast<std::size_t>(count), ucap);
    reserve_for(Li, Li.size() + static_cast<std::size_t>(count), ucap);
    reserve_for(Lx, Lx.size() + static_cast<std::size_t>(count), ucap);
    for (int px = top; px < n; ++px) {
      const int i = xi[static_cast<std::size_t>(px)];
      const double v = x[static_cast<std::size_t>(i)];
      if (pinv[static_cast<std::size_t>(i)] >= 0 && v != 0) {
        Ui.push_back(pinv[static_cast<std::size_t>(i)]);
        Ux.push_back(v);
      }
    }
    Ui.push_back(k);
    Ux.push_back(pivot);
    pinv[static_cast<std::size_t>(ipiv)] = k;
    Li.push_back(ipiv);
    Lx.push_back(1);
    for (int px = top; px < n; ++px) {
      const int i = xi[static_cast<std::size_t>(px)];
      const double v = x[static_cast<std::size_t>(i)];
      if (pinv[static_cast<std::size_t>(i)] < 0 && v != 0) {
        Li.push_back(i);
        Lx.push_back(v / pivot);
      }
      x[static_cast<std::size_t>(i)] = 0;
    }
    interruption_point(work);
  }
  Lp[static_cast<std::size_t>(n)] = static_cast<int>(Li.size());
  Up[static_cast<std::size_t>(n)] = static_cast<int>(Ui.size());
  // L's rows by pivot step, as U's are
  for (int& i : Li) i = pinv[static_cast<std::size_t>(i)];
  out.entries = static_cast<std::int64_t>(Li.size()) + static_cast<std::int64_t>(Ui.size());
  // (each copied out and its buffers freed before the next, so that the
  // peak is the factor and one of its halves)
  out.L = Eigen::Map<const SparseMatrix>(n, n, static_cast<int>(Li.size()), Lp.data(), Li.data(),
                                         Lx.data());
  std::vector<int>().swap(Li);
  std::vector<double>().swap(Lx);
  out.U = Eigen::Map<const SparseMatrix>(n, n, static_cast<int>(Ui.size()), Up.data(), Ui.data(),
                                         Ux.data());
  out.p.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.p[static_cast<std::size_t>(pinv[static_cast<std::size_t>(i)])] = i;
  out.q = ordering.q;
  return out;
}

}  // namespace korvan
