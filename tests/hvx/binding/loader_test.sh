#!/usr/bin/env bash
# The SDK loader with its fixed paths: each case runs the probe in a private mount namespace
# whose /usr/lib64 holds the system's entries plus the libraries the case names.
#   loader_test.sh <probe> <full library> <library lacking some entry points>
set -uo pipefail
probe=$1 full=$2 partial=$3
failures=0
# A private mount namespace: as root directly, otherwise inside a user namespace.
if unshare --mount true 2>/dev/null; then
    ns=(unshare --mount)
elif unshare --map-root-user --mount true 2>/dev/null; then
    ns=(unshare --map-root-user --mount)
else
    echo "no private mount namespace available here: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_case <name> <probe mode> [<file under /usr/lib64>=<library>]...
run_case() {
    local name=$1 mode=$2
    shift 2
    local dir="$work/$name"
    mkdir -p "$dir"
    cp -a /usr/lib64/. "$dir/"
    for spec in "$@"; do
        cp "${spec#*=}" "$dir/${spec%%=*}"
    done
    "${ns[@]}" sh -c 'mount --bind "$1" /usr/lib64 && exec "$2" "$3"' sh "$dir" "$probe" "$mode" \
        >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.rc"
}

check() {  # check <name> <what> <condition...>
    local name=$1 what=$2
    shift 2
    if ! "$@"; then
        echo "FAIL $name: $what"
        echo "  stdout: $(cat "$work/$name.out")"
        echo "  stderr: $(cat "$work/$name.err")"
        echo "  status: $(cat "$work/$name.rc")"
        failures=$((failures + 1))
    fi
}

# Only the last path exists: loaded, with nothing said about the two before it.
run_case only7 load libhvx_sdk.so.7="$full"
check only7 "status 0" test "$(cat "$work/only7.rc")" = 0
check only7 "loaded .so.7" grep -q "^loaded /usr/lib64/libhvx_sdk.so.7 init 0$" "$work/only7.out"
check only7 "silent stderr" test ! -s "$work/only7.err"

# The first path exists but lacks entry points: it wins, the others are not tried, and only a
# call of a missing entry point fails.
run_case partial missing libhvx_sdk.so="$partial" libhvx_sdk.so.10="$full"
check partial "loaded .so" grep -q "^loaded /usr/lib64/libhvx_sdk.so$" "$work/partial.out"
check partial "fatal at the call" grep -q "^fatal: Expected function, got error\..*HvxJob_Wait" "$work/partial.out"
check partial "status 101" test "$(cat "$work/partial.rc")" = 101

# The middle path, with the full library under the first name missing.
run_case only10 load libhvx_sdk.so.10="$full"
check only10 "loaded .so.10" grep -q "^loaded /usr/lib64/libhvx_sdk.so.10 init 0$" "$work/only10.out"

# Nothing at any path: the three loader messages in path order, nothing else, status 1.
run_case none load
check none "status 1" test "$(cat "$work/none.rc")" = 1
check none "three lines" test "$(wc -l <"$work/none.err")" = 3
check none "path order" test "$(cut -d: -f1 "$work/none.err" | tr '\n' ' ')" = \
    "/usr/lib64/libhvx_sdk.so /usr/lib64/libhvx_sdk.so.10 /usr/lib64/libhvx_sdk.so.7 "
check none "no stdout" test ! -s "$work/none.out"

# A file that is not a library counts as a failed open with the loader's own message.
printf 'not an ELF file' >"$work/not-a-library"
run_case garbage load libhvx_sdk.so="$work/not-a-library" libhvx_sdk.so.7="$full"
check garbage "falls through to .so.7" grep -q "^loaded /usr/lib64/libhvx_sdk.so.7 init 0$" "$work/garbage.out"
check garbage "silent" test ! -s "$work/garbage.err"

# Eight threads making the first use at once share one table.
run_case race race libhvx_sdk.so="$full"
check race "one table" grep -q "^one table /usr/lib64/libhvx_sdk.so$" "$work/race.out"

if [ "$failures" -ne 0 ]; then
    echo "$failures loader check(s) failed"
    exit 1
fi
echo "all loader checks passed"
