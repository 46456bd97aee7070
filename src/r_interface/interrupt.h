// The R side of interrupting compiled work: the poll the core asks (R's own
// check for a pending user interrupt, run inside R_ToplevelExec so that R's
// long jump cannot cross C++ frames), and the bridge that turns the core's
// korvan::Interrupted into Rcpp's interrupt sentinel, which the generated
// routine frame (END_RCPP) hands to R as an interrupt once every C++ frame
// has unwound.
#pragma once

#include <Rcpp.h>

#include "common/interrupt.h"

namespace korvan {

/// Installs the R poll into the core (idempotent; the routines' frames call
/// it so that the poll is in place whatever loaded the library).
void install_r_interrupt_poll();

/// Runs f() with the R poll installed; the core's Interrupted becomes an R
/// interrupt.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
  install_r_interrupt_poll();
  try {
    return f();
  } catch (const Interrupted&) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace korvan
