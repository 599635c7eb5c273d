#!/usr/bin/env bash
# The file-mode benchmark: modes.ps run by the language benchmarks' runner
# (an optimised pstool in build-bench/, its disk the runner's folder, where
# the job's file of 32 MB lives while it runs).  It prints the time to read
# and to write the file through a file opened one way and through one
# opened for update, and the ratios of the two, measured in the one run.
#   bench/fileModes/run.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../lang/run.sh" "$here/modes.ps"
