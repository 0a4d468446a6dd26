#!/usr/bin/env bash
# Installs what is missing, builds, starts the local servers and runs every test
# (unit and end-to-end). Exits non-zero on any failure.
#   BUILD_DIR (default build), BUILD_TYPE (default RelWithDebInfo), CTEST_ARGS (extra ctest options)
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}
export BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}

start=$SECONDS
scripts/deps.sh
echo "test: building ($BUILD_TYPE) in $BUILD_DIR"
scripts/build.sh
echo "test: build finished after $((SECONDS - start))s"

# In CI, stop again the servers this run started; a developer keeps them for the next run.
# (Only when none of them answered before: others may be using servers that were up.)
before=$(scripts/services.sh status 2>/dev/null || true)
if [ "${CI:-}" = true ] && [[ $before != *" up "* ]]; then
  trap 'scripts/services.sh stop || true' EXIT
fi
scripts/services.sh start
eval "$(scripts/services.sh env)"

# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j2 --timeout 600 ${CTEST_ARGS:-}
echo "test: all tests passed after $((SECONDS - start))s"
