#!/usr/bin/env bash
# One command from a fresh machine to a working korvan: installs what is
# missing, installs the package and runs its demo (a real cone program solved
# and differentiated, checked against finite differences).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --preclean --no-multiarch . >/tmp/korvan-install.log 2>&1 || {
  cat /tmp/korvan-install.log; exit 1; }
Rscript -e 'demo("sensitivity", package = "korvan", ask = FALSE, echo = FALSE)'
