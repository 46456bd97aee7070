# Refinement stops before a factorisation that would exceed its time budget, a
# multiple of the solver's own time; under valgrind or on a loaded machine the
# ratio of the two moves, and with it where refinement stops. The tests check
# results, so the budget is made large enough never to bind (for the test
# process only); the test of the budget itself passes its own.
options(korvan.refine_budget = 1000)
