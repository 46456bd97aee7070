#!/usr/bin/env bash
# Installs what korvan needs to build, test and run its demo on a Debian
# machine that has R and a C++ compiler: Debian's r-cran-* packages for the R
# dependencies, GoogleTest and CMake for the standalone core build, pandoc for
# the vignette, and the conic solvers from CRAN. Already installed pieces are
# skipped, so it is cheap to run again.
set -euo pipefail

apt_pkgs=(r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat r-cran-knitr
          r-cran-rmarkdown r-cran-ecosolver r-cran-roxygen2 r-cran-future
          r-cran-future.apply r-cran-progressr pandoc libgtest-dev cmake qpdf valgrind)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing from Debian: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Solvers that Debian does not ship come from CRAN (the repository that R is
# configured with). scs is needed for the PSD examples; clarabel is optional.
# ROI, its solver plugins and the netlib collection (as ROI models) serve the
# ROI interface's tests, vignette section and bench/roi.R; lpSolve's
# sensitivity analysis is a second route the sensitivity report is checked against.
Rscript -e '
for (p in c("scs", "clarabel", "ROI", "ROI.plugin.clarabel", "ROI.plugin.scs",
            "ROI.plugin.ecos", "ROI.models.netlib", "lpSolve")) {
  if (!requireNamespace(p, quietly = TRUE)) {
    message("Installing ", p, " from CRAN")
    try(install.packages(p, quiet = TRUE, Ncpus = 2L))
  }
}'
