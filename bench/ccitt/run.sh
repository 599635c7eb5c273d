#!/usr/bin/env bash
# The fax filter benchmark: the decoding workload run by the language
# benchmarks' runner (an optimised pstool in build-bench/); it prints a
# rate in rows per second.
#   bench/ccitt/run.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../lang/run.sh" "$here/decode.ps"
