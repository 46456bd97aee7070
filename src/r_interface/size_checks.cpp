/*
 * Guards that run ahead of numerical work: they compare lengths and shapes in 64-bit integers,
 * narrow a combined size to int, and weigh a dense allocation against the machine's memory. A
 * failed guard leaves through Rcpp::stop, so code after a call may rely on what it tested.
 */
#include "r_interface/size_checks.h"

#include <climits>
#include <cstddef>
#include <limits>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korvan {

namespace {

/// Bytes of physical memory, or 0 when the platform does not tell.
double physical_memory_bytes() {
#if !defined(_WIN32) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot answer, hence the sign tests. The product is formed in double
  // because a long may have only 32 bits.
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
  return 0.0;
}

}  // namespace

void check_length(const char* routine, const char* arg, std::int64_t actual,
                  std::int64_t expected, const char* expected_what) {
  if (actual != expected) {
    Rcpp::stop("%s: %s has %lld elements, but %s is %lld.", routine, arg,
               static_cast<long long>(actual), expected_what, static_cast<long long>(expected));
  }
}

void check_program_lengths(const char* routine, std::int64_t m, std::int64_t n, std::int64_t b,
                           std::int64_t c, std::int64_t x, std::int64_t y, std::int64_t s) {
  const char* rows = "the number of rows of A";
  const char* cols = "the number of columns of A";
  check_length(routine, "b", b, m, rows);
  check_length(routine, "y", y, m, rows);
  check_length(routine, "s", s, m, rows);
  check_length(routine, "c", c, n, cols);
  check_length(routine, "x", x, n, cols);
}

// A caller leaves one dimension free by passing its actual value as the required one, as
// cpp_kkt_new does for the columns of W. A null `why` drops the bracketed reason from the message.
void check_shape(const char* routine, const char* arg, std::int64_t actual_rows,
                 std::int64_t actual_cols, std::int64_t rows, std::int64_t cols, const char* why) {
  if (actual_rows != rows || actual_cols != cols) {
    Rcpp::stop("%s: %s is %lld x %lld, but must be %lld x %lld%s%s%s.", routine, arg,
               static_cast<long long>(actual_rows), static_cast<long long>(actual_cols),
               static_cast<long long>(rows), static_cast<long long>(cols), why ? " (" : "",
               why ? why : "", why ? ")" : "");
  }
}

// Summed in 64 bits so that the test sees the true value: 2147483646 + 0 + 1 still fits, while
// 2147483646 + 1 + 1 = 2147483648 stops.
int stacked_size(const char* routine, std::int64_t n_u, std::int64_t n_v) {
  const std::int64_t n = n_u + n_v + 1;
  if (n > INT_MAX) {
    Rcpp::stop("%s: length(u) + length(v) + 1 = %lld exceeds the largest supported size %d.",
               routine, static_cast<long long>(n), INT_MAX);
  }
  return static_cast<int>(n);
}

void check_dense_memory(const char* routine, std::int64_t rows, std::int64_t cols, int count) {
  // In double precision: rows·cols·8·count cannot overflow there.
  const double bytes = static_cast<double>(rows) * static_cast<double>(cols) *
                       static_cast<double>(sizeof(double)) * static_cast<double>(count);
  const double address_space = static_cast<double>(std::numeric_limits<std::size_t>::max()) / 2;
  const double physical = physical_memory_bytes();
  // Two 50000 x 50000 matrices need 2.5e9 · 8 · 2 = 40e9 bytes, so a machine with 16 GB stops
  // here. When physical memory is unknown (0), only the address space limits the request. The
  // comparison uses installed memory, not what is free at the moment.
  if (bytes >= address_space || (physical > 0 && bytes > physical)) {
    Rcpp::stop(
        "%s: a %lld x %lld dense matrix is too large: the routine needs about %.3g GB, more "
        "than the %.3g GB of memory of this machine.",
        routine, static_cast<long long>(rows), static_cast<long long>(cols), bytes / 1e9,
        (physical > 0 ? physical : address_space) / 1e9);
  }
}

}  // namespace korvan
