# Refinement stops before a factorisation that would exceed its work budget, a
# multiple of the solver's own work counted in factorisations (no clock enters
# it). The tests check results, so the budget is made large enough never to
# bind (for the test process only); the tests of the budget itself pass their
# own.
options(korvan.refine_budget = 1000)
