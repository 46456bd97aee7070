// Size checks of the wrappers: every shape the numerical functions assume is
// verified here, before any numerical work, and a violation stops with an R
// error that names the routine and the argument.
#pragma once

#include <Rcpp.h>

#include <cstdint>

namespace korvan {

/// Stops unless `actual` equals `expected` ("x has 4 elements, but ...").
void check_length(const char* routine, const char* arg, std::int64_t actual,
                  std::int64_t expected, const char* expected_what);

/// Stops unless a program's vectors fit A (m x n): b, y and s of m entries,
/// c and x of n, checked in that order.
void check_program_lengths(const char* routine, std::int64_t m, std::int64_t n, std::int64_t b,
                           std::int64_t c, std::int64_t x, std::int64_t y, std::int64_t s);

/// Stops unless the matrix is rows x cols; `why` (may be null) says where the
/// required shape comes from.
void check_shape(const char* routine, const char* arg, std::int64_t actual_rows,
                 std::int64_t actual_cols, std::int64_t rows, std::int64_t cols, const char* why);

/// N = n_u + n_v + 1 as a 32-bit int; stops when it does not fit.
int stacked_size(const char* routine, std::int64_t n_u, std::int64_t n_v);

/// Stops when `count` dense rows x cols matrices of doubles, the most the
/// routine holds at once, need more bytes than the address space or the
/// machine's physical memory offer; such a request would otherwise end in
/// std::bad_alloc at best and in the out-of-memory killer at worst.
void check_dense_memory(const char* routine, std::int64_t rows, std::int64_t cols, int count);

}  // namespace korvan
