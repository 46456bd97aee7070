#include "r_interface/cone_list.h"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "cones/kind.h"

namespace korvan {

namespace {

/// The kind a code selects among the kinds the decoder accepts; stops with
/// "Unknown cone name" otherwise.
const ConeKind& kind_from_code(const std::string& code, bool all_kinds) {
  const ConeKind* kind = find_cone_kind(code.c_str());
  if (kind == nullptr || (!all_kinds && !kind->in_kernels))
    Rcpp::stop("Unknown cone name: '%s'", code);
  return *kind;
}

/// Rejects the sizes of block `index` (1-based) that the core does not
/// accept, and adds its length to `total`, which must stay within INT_MAX.
void check_sizes(R_xlen_t index, const std::string& code, const ConeKind& kind,
                 const std::vector<int>& sizes, long long& total) {
  const long long position = static_cast<long long>(index);
  long long sum = 0;
  for (int s : sizes) {
    if (s == NA_INTEGER) {
      Rcpp::stop("Cone block %lld (\"%s\"): a size is NA; sizes must be non-negative integers.",
                 position, code);
    }
    if (s < 0) {
      Rcpp::stop("Cone block %lld (\"%s\"): size %d is negative; sizes must be non-negative.",
                 position, code, s);
    }
    sum += s;
  }
  if (sum > INT_MAX) {
    Rcpp::stop("Cone block %lld (\"%s\"): its sizes add up to %lld, more than %d.", position, code,
               sum, INT_MAX);
  }
  if (sum == 0) return;  // skipped as a whole: contributes nothing

  for (int s : sizes) {
    if (s < kind.min_size) {
      Rcpp::stop("Cone block %lld (\"%s\"): a %s needs %s >= %d, got %d.", position, code,
                 kind.label, kind.size_word, kind.min_size, s);
    }
    // the PSD block length n(n + 1)/2 is formed in 32-bit arithmetic
    if (kind.max_size > 0 && s > kind.max_size) {
      Rcpp::stop(
          "Cone block %lld (\"%s\"): %s %d is too large; n(n + 1) = %lld exceeds %d, so "
          "the largest supported %s is %d.",
          position, code, kind.size_word, s, static_cast<long long>(s) * (s + 1), INT_MAX,
          kind.size_word, kind.max_size);
    }
    const long long length = kind.block_length(s);
    if (length > INT_MAX) {
      Rcpp::stop("Cone block %lld (\"%s\"): size %d spans %lld entries, more than %d.", position,
                 code, s, length, INT_MAX);
    }
    total += length;
    if (total > INT_MAX) {
      Rcpp::stop("Cone list too long: up to block %lld it spans %lld entries, more than %d.",
                 position, total, INT_MAX);
    }
  }
}

/// A record of a kind with a parameter: its "size" holds one parameter per
/// cone (the α of each power cone, strictly inside (0, 1)); every cone spans
/// `kind.min_size` entries.
Cone parametrised_record(R_xlen_t index, const std::string& code, const ConeKind& kind, SEXP size,
                         long long& total) {
  const Rcpp::NumericVector values(size);
  std::vector<double> params(values.begin(), values.end());
  for (double a : params) {
    if (!(a > 0 && a < 1)) {
      Rcpp::stop(
          "Cone block %lld (\"%s\"): every %s needs a parameter strictly between 0 and 1, "
          "got %g.",
          static_cast<long long>(index), code, kind.label, a);
    }
  }
  const std::vector<int> sizes(params.size(), kind.min_size);
  check_sizes(index, code, kind, sizes, total);
  return Cone(kind.type, sizes, params);
}

ConeList decode(const Rcpp::List& cones, bool all_kinds) {
  ConeList result;
  result.reserve(static_cast<std::size_t>(cones.size()));
  long long total = 0;
  for (R_xlen_t i = 0; i < cones.size(); ++i) {
    // as.list for an element that is not a list
    const Rcpp::List block(static_cast<SEXP>(cones[i]));
    const std::string code = Rcpp::as<std::string>(block["name"]);
    SEXP size = block["size"];
    const ConeKind* parametrised = all_kinds ? find_cone_kind(code.c_str()) : nullptr;
    if (parametrised != nullptr && !parametrised->in_kernels) {
      result.push_back(parametrised_record(i + 1, code, *parametrised, size, total));
      continue;
    }
    const Rcpp::IntegerVector size_values(size);
    const std::vector<int> sizes(size_values.begin(), size_values.end());
    const ConeKind& kind = kind_from_code(code, all_kinds);
    check_sizes(i + 1, code, kind, sizes, total);
    result.emplace_back(kind.type, sizes);
  }
  return result;
}

}  // namespace

ConeList cones_from_list(const Rcpp::List& cones) { return decode(cones, false); }

ConeList cones_from_list_all(const Rcpp::List& cones) { return decode(cones, true); }

}  // namespace korvan
