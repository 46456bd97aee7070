library(testthat)
library(korvan)

test_check("korvan")
