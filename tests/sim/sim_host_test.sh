#!/usr/bin/env bash
# scripts/sim-host: the library appears at the fixed path inside the namespace only, under the
# chosen name or not at all; exit status, standard input, the environment and SIGINT pass
# through.
set -euo pipefail
script="$1"
lib="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$script" --lib "$lib" -- sh -c 'cmp -s "$0" /usr/lib64/libhvx_sdk.so && echo same' "$lib")
[ "$out" = same ] || fail "library not at /usr/lib64/libhvx_sdk.so: $out"
[ ! -e /usr/lib64/libhvx_sdk.so ] || [ "$(readlink -f /usr/lib64/libhvx_sdk.so)" != "$lib" ] ||
  fail "the host's /usr/lib64 changed"
for ld in /usr/lib64/ld-linux*; do
  [ -e "$ld" ] || continue
  "$script" --lib "$lib" -- test -e "$ld" || fail "$ld missing inside the namespace"
done

out=$("$script" --lib "$lib" --name libhvx_sdk.so.7 -- sh -c 'ls /usr/lib64 | grep hvx')
[ "$out" = libhvx_sdk.so.7 ] || fail "--name: $out"
out=$("$script" --no-lib -- sh -c 'ls /usr/lib64 | grep -c hvx || true')
[ "$out" = 0 ] || fail "--no-lib: $out"

set +e
"$script" --lib "$lib" -- sh -c 'exit 7'
[ $? = 7 ] || fail "exit status not passed on"
set -e

out=$(echo from-stdin | "$script" --lib "$lib" -- cat)
[ "$out" = from-stdin ] || fail "standard input not passed on: $out"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo '{}' > "$dir/scenario.json"
out=$("$script" --lib "$lib" --scenario "$dir/scenario.json" --control-socket "$dir/ctl/socket" \
  -- sh -c 'echo "$HVX_SIM_SCENARIO $HVX_SIM_CONTROL_SOCKET"')
[ "$out" = "$dir/scenario.json $dir/ctl/socket" ] || fail "environment: $out"
[ "$(stat -c %a "$dir/ctl")" = 700 ] || fail "control directory not private"

# SIGINT is forwarded also when a shell without job control starts sim-host in the background
# (as this script does), which starts it with SIGINT ignored. The command takes SIGINT with a
# handler of its own, as the agent does, and says so through a FIFO; sim-host must end with the
# handler's status. Should the interrupt be lost, SIGTERM ends it after 60 s.
fifo="$dir/ready"
mkfifo "$fifo"
exec 3<>"$fifo"
"$script" --no-lib -- perl -e '$SIG{INT} = sub { exit 3 };
  open(my $f, ">", $ARGV[0]) or die; print $f "ready\n"; close $f; sleep while 1' "$fifo" &
host=$!
read -r -t 60 line <&3 || { kill -TERM "$host"; fail "the command did not start"; }
kill -INT "$host"
ended=""
sleep 60 &
bound=$!
set +e
wait -n -p ended "$host" "$bound"
status=$?
set -e
if [ "$ended" != "$host" ]; then
  kill -TERM "$host"
  wait "$host" || true
  fail "SIGINT not forwarded to the command of a background sim-host"
fi
kill "$bound"
[ "$status" = 3 ] || fail "SIGINT forwarded, but sim-host ended with status $status"
echo "sim-host: ok"
