#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tolvy and runs every test suite:
# each script in tools/suites/, in order. Run as root from anywhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "${TOLVY_SKIP_INSTALL:-0}" != 1 ]; then
  bash tools/install-packages.sh
fi
for suite in tools/suites/*.sh; do
  echo "=== ${suite##*/}"
  bash "$suite"
done
echo "=== all suites passed"
