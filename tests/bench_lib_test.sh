#!/usr/bin/env bash
# bench/lib.sh: the median of odd and even counts (either way of passing them) and the ratio.
set -u
. "$(dirname "$0")/../bench/lib.sh"
fail=0
check() { [ "$2" = "$3" ] || { echo "$1: got '$2', want '$3'"; fail=1; }; }
check "odd count" "$(median 5 1 3)" 3
check "even count" "$(median 4 1 3 2)" 2.5
check "stdin, blanks and lines" "$(printf '10 30\n20 40\n' | median)" 25
check "numeric order" "$(median 9 10 100)" 10
check "one number" "$(median 7)" 7
check "ratio" "$(ratio 3 4)" 0.75
check "ratio decimals" "$(ratio 1 3 3)" 0.333
check "ratio by zero" "$(ratio 1 0)" n/a
port=$(free_port)
check "free port" "$(wait_port "$port" 0; echo $?)" 1
exit $fail
