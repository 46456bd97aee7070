#include "r_interface/cone_list.h"

#include <climits>
#include <string>
#include <vector>

namespace korvan {

namespace {

/// Maps a cone code to its type; stops with "Unknown cone name" otherwise.
ConeType cone_type_from_code(const std::string& code) {
  if (code.size() == 1) {
    switch (code[0]) {
      case 'z':
      case 'f':
        return ZERO;
      case 'l':
        return POS;
      case 'q':
        return SOC;
      case 's':
        return PSD;
      default:
        break;
    }
  } else if (code.size() == 2) {
    if (code == "ep") return EXP;
    if (code == "ed") return EXP_DUAL;
  }
  Rcpp::stop("Unknown cone name: '%s'", code);
}

/// Block length of one size s in 64-bit arithmetic (s >= 0).
long long block_length(ConeType type, long long s) {
  switch (type) {
    case PSD:
      return s * (s + 1) / 2;
    case EXP:
    case EXP_DUAL:
      return 3 * s;
    default:
      return s;
  }
}

/// Rejects the sizes of block `index` (1-based) that the core does not
/// accept, and adds its length to `total`, which must stay within INT_MAX.
void check_sizes(R_xlen_t index, const std::string& code, ConeType type,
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
    Rcpp::stop("Cone block %lld (\"%s\"): its sizes add up to %lld, more than %d.", position,
               code, sum, INT_MAX);
  }
  if (sum == 0) return;  // skipped as a whole: contributes nothing

  for (int s : sizes) {
    if (s == 0 && type == SOC) {
      Rcpp::stop("Cone block %lld (\"%s\"): a second-order cone needs size >= 1, got 0.",
                 position, code);
    }
    if (s == 0 && type == PSD) {
      Rcpp::stop("Cone block %lld (\"%s\"): a semidefinite cone needs order >= 1, got 0.",
                 position, code);
    }
    // the core forms n(n + 1) before halving it, in 32-bit arithmetic
    if (type == PSD && static_cast<long long>(s) * (s + 1) > INT_MAX) {
      Rcpp::stop(
          "Cone block %lld (\"%s\"): order %d is too large; n(n + 1) = %lld exceeds %d, so "
          "the largest supported order is 46340.",
          position, code, s, static_cast<long long>(s) * (s + 1), INT_MAX);
    }
    const long long length = block_length(type, s);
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

}  // namespace

ConeList cones_from_list(const Rcpp::List& cones) {
  ConeList result;
  result.reserve(static_cast<std::size_t>(cones.size()));
  long long total = 0;
  for (R_xlen_t i = 0; i < cones.size(); ++i) {
    // as.list for an element that is not a list
    const Rcpp::List block(static_cast<SEXP>(cones[i]));
    const std::string code = Rcpp::as<std::string>(block["name"]);
    const Rcpp::IntegerVector size_values(static_cast<SEXP>(block["size"]));
    const std::vector<int> sizes(size_values.begin(), size_values.end());
    const ConeType type = cone_type_from_code(code);
    check_sizes(i + 1, code, type, sizes, total);
    result.emplace_back(type, sizes);
  }
  return result;
}

}  // namespace korvan
