#!/usr/bin/env bash
# The filter benchmarks: the decoding workload run by the language
# benchmarks' runner (an optimised pstool in build-bench/); each line prints
# a rate in bytes per second.
#   bench/filters/run.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../lang/run.sh" "$here/decode.ps"
