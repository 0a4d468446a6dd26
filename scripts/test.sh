#!/usr/bin/env bash
# Installs what is missing, builds, starts the local servers and runs every test
# (unit and end-to-end). Exits non-zero on any failure.
#   BUILD_DIR (default build), BUILD_TYPE (default RelWithDebInfo), CTEST_ARGS (extra ctest options),
#   SANITIZE=0 to skip the second pass under AddressSanitizer and UBSan (build-asan),
#   FUZZ=0 to skip the fuzz targets (scripts/fuzz.sh), FUZZ_SECONDS per target (default 15),
#   RABBIT_CLUSTER_TEST=0 to skip the three-node broker cluster check (ClusterServices, about 3 min)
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

# The cluster check (with quistel's cluster tests) runs in this pass only: three more Erlang nodes.
# shellcheck disable=SC2086
RABBIT_CLUSTER_TEST=${RABBIT_CLUSTER_TEST:-1} \
  ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j2 --timeout 600 ${CTEST_ARGS:-}
echo "test: all tests passed after $((SECONDS - start))s"

# Every parser of outside input under libFuzzer for 15 s each (FUZZ=0 skips this step).
if [ "${FUZZ:-1}" = 1 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
fi

# The same tests again under AddressSanitizer and UBSan (SANITIZE=0 skips them): a memory fault
# that a plain build survives in silence stops the program here, with its stack. Left out: the
# two tests whose child process preloads a library ahead of the sanitizer (faketime, tcmalloc),
# and the browser test of the console, whose pages the first pass has already driven.
if [ "${SANITIZE:-1}" = 1 ]; then
  echo "test: building with sanitizers in build-asan"
  SANITIZE=1 BUILD_DIR=build-asan scripts/build.sh
  echo "test: sanitizer build finished after $((SECONDS - start))s"
  export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:verify_asan_link_order=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # shellcheck disable=SC2086
  RABBIT_CLUSTER_TEST=0 ctest --test-dir build-asan --output-on-failure --no-tests=error -j2 --timeout 600 \
    -E '^(CompressAcrossMidnight|PprofHeap)\.' -LE browser ${CTEST_ARGS:-}
  echo "test: all tests passed under the sanitizers after $((SECONDS - start))s"
fi
