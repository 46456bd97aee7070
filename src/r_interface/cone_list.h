// Decoding of the R cone description (a list of blocks with "name" and
// "size") into the core's cone list.
#pragma once

#include <Rcpp.h>

#include "cones/cone.h"

namespace korvan {

/// Decodes list(list(name = "l", size = 3), ...) into a cone list, one record
/// per element and in order. Codes: "z" and "f" (zero cone), "l", "q", "s",
/// "ep", "ed". Elements that are not lists go through R's as.list.
///
/// Besides the decoding errors, a record is rejected with an R error when a
/// size is negative or NA, when a second-order or semidefinite size is 0 in a
/// record that is not skipped, when its sizes add up to more than INT_MAX,
/// when a semidefinite order n has n(n + 1) beyond INT_MAX (the core forms
/// that product in 32-bit arithmetic), or when a block length or the running
/// total of the list does not fit a 32-bit signed int. So every list this returns satisfies the preconditions
/// of the core, and `_get_D_size` of it cannot overflow.
ConeList cones_from_list(const Rcpp::List& cones);

/// The same for every kind of the table, as the routines after the nine take
/// it: also "p", the power cone, whose "size" holds the parameter α of each
/// of its cones (each strictly inside (0, 1)).
ConeList cones_from_list_all(const Rcpp::List& cones);

}  // namespace korvan
