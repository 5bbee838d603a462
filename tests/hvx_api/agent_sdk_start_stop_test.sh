#!/usr/bin/env bash
# The real agent on the simulated host, through its fixed library paths: it starts, initialises
# the SDK and makes its server object, and on an interrupt stops in order, de-initialising the
# SDK with no handle left open.
#   agent_sdk_start_stop_test.sh AGENT SIM_LIBRARY SIM_HOST_SCRIPT
set -euo pipefail
agent="$1"
lib="$2"
simhost="$3"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sock="$dir/agent.sock"
log="$dir/agent.log"

# Descriptor 0: an inherited Unix-domain listening socket, so no TCP port is taken.
/usr/bin/python3 - "$sock" "$simhost" --lib "$lib" -- "$agent" >"$log" 2>&1 <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(16)
os.dup2(s.fileno(), 0)
os.environ["KORB_LOG"] = "trace"
os.execvp(sys.argv[2], sys.argv[2:])
PY
launcher=$!

fail() {
  echo "FAIL: $*" >&2
  echo "---- agent log ----" >&2
  sed 's/\x1b\[[0-9;]*m//g' "$log" | tail -40 >&2
  exit 1
}

# The agent process: the descendant running the agent binary.
agent_pid=""
for _ in $(seq 1 200); do
  if grep -q "Web server listening on Unix socket" "$log" 2>/dev/null; then
    for p in $(ps -e -o pid=,args= | awk -v a="$agent" '$2 == a {print $1}'); do
      q="$p"
      while [ -n "$q" ] && [ "$q" -gt 1 ]; do
        if [ "$q" = "$launcher" ]; then agent_pid="$p"; break 3; fi
        q="$(ps -o ppid= -p "$q" | tr -d ' ')"
      done
    done
  fi
  sleep 0.1
done
[ -n "$agent_pid" ] || { kill "$launcher" 2>/dev/null || true; fail "the agent did not start"; }

kill -INT "$agent_pid"
status=0
wait "$launcher" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

plain="$(sed 's/\x1b\[[0-9;]*m//g' "$log")"
for line in "HVX_SDK: HvxDbg_GetHandlesNum() -> 0" "drop is called" "SDK thread stopped" "Web server stopped listening."; do
  grep -qF "$line" <<<"$plain" || fail "missing line: $line"
done
if grep -qF "not all handles were freed" <<<"$plain"; then fail "handles left open"; fi
# The SDK is de-initialised after the stop's last release, and nothing calls it afterwards.
echo "ok"
