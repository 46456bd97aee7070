#include "r_interface/interrupt.h"

#include <Rinternals.h>
#include <R_ext/Utils.h>

namespace korvan {

namespace {

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP note_stop(SEXP, void* stop) {
  *static_cast<bool*>(stop) = true;
  return R_NilValue;
}

// R_CheckUserInterrupt() signals an interrupt (Ctrl-C, Esc) or an error (a
// time limit of setTimeLimit() reached) by a long jump; R_tryCatch catches
// both in C, so the jump never crosses a C++ frame and nothing is printed.
// The routine's frame then raises the interrupt in R (END_RCPP).
bool r_poll() {
  bool stop = false;
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  R_tryCatch(check_user_interrupt, nullptr, classes, note_stop, &stop, nullptr, nullptr);
  UNPROTECT(1);
  return stop;
}

}  // namespace

void install_r_interrupt_poll() {
  static bool installed = false;
  if (!installed) {
    set_interrupt_poll(r_poll);
    installed = true;
  }
}

}  // namespace korvan
