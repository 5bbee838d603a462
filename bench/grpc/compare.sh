#!/usr/bin/env bash
# Loads the agent's gRPC serving and a grpc++ reference with the same calls and prints
# calls/s, latency percentiles and the ratio, then the StateEvents cost per event and the
# memory per stored VE.
# `agent` is the agent's serving linked with the agent's allocator, as the agent binary is;
# `agent-sys` the same program with the system allocator (the allocator's A/B); the grpc++
# reference runs with the system allocator. Each server is loaded ROUNDS times (default 1), the
# servers taking turns, and the median round is printed.
#
#   bench/grpc/compare.sh [BUILD_DIR]     (a build without sanitizers: -DKORB_SANITIZE=none)
#
# Environment: SERVER_CPUS (default 0-3) pins both servers to the same cores, LOAD_CPUS
# (default 4-7) pins h2load; DURATION seconds per run (default 10).
set -euo pipefail
build=${1:-build/grpc-rel}
bin=$build/bench/grpc/grpc_bench
sys_bin=$build/bench/grpc/grpc_bench_system
rounds=${ROUNDS:-1}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}
duration=${DURATION:-10}
port=${PORT:-50611}
work=$(mktemp -d)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$bin" requests "$work"

# run_load NAME METHOD -> prints "calls/s p50 p90 p99" (latencies in ms)
run_load() {
    local name=$1 method=$2 log=$work/$1-$2.log out
    out=$(taskset -c "$load_cpus" h2load -c 16 -m 32 -t 4 -D "$duration" --warm-up-time=1 \
        -d "$work/$method.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
        --log-file="$log" "http://127.0.0.1:$port/protocol.Compute/$method")
    local rps failed
    rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
    failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
    python3 - "$log" "$rps" "${failed:-?}" <<'PY'
import sys
lat = sorted(int(line.split()[2]) for line in open(sys.argv[1]) if line.strip())
def pct(p):
    return lat[min(len(lat) - 1, int(len(lat) * p))] / 1000.0 if lat else float('nan')
print(f"{float(sys.argv[2]):.0f} {pct(0.5):.3f} {pct(0.9):.3f} {pct(0.99):.3f} {sys.argv[3]}")
PY
}

declare -A result
servers=(reference agent agent-sys)
for round in $(seq "$rounds"); do
    for server in "${servers[@]}"; do
        case $server in
            agent) cmd=("$bin" agent) ;;
            agent-sys) cmd=("$sys_bin" agent) ;;
            reference) cmd=("$sys_bin" reference) ;;
        esac
        taskset -c "$server_cpus" "${cmd[@]}" "$port" >"$work/$server.out" 2>&1 &
        server_pid=$!
        for _ in $(seq 50); do
            grep -q listening "$work/$server.out" 2>/dev/null && break
            sleep 0.1
        done
        for method in GetVe ListVes; do
            result[$server-$method]+="$(run_load "$server-r$round" "$method")"$'\n'
        done
        kill -INT "$server_pid"
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    done
done

# The round with the median calls/s of each server and method.
for key in "${!result[@]}"; do
    result[$key]=$(sort -n <<<"${result[$key]}" | sed '/^$/d' | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }')
done

printf '\nh2load -c 16 -m 32, %ss per run, median of %s rounds; servers on CPUs %s, load on CPUs %s\n' "$duration" "$rounds" "$server_cpus" "$load_cpus"
printf '%-8s %-10s %12s %9s %9s %9s %7s\n' call server calls/s p50_ms p90_ms p99_ms failed
for method in GetVe ListVes; do
    for server in "${servers[@]}"; do
        read -r rps p50 p90 p99 failed <<<"${result[$server-$method]}"
        printf '%-8s %-10s %12s %9s %9s %9s %7s\n' "$method" "$server" "$rps" "$p50" "$p90" "$p99" "$failed"
    done
    read -r ref_rps _ _ ref_p99 _ <<<"${result[reference-$method]}"
    read -r ag_rps _ _ ag_p99 _ <<<"${result[agent-$method]}"
    read -r sys_rps _ _ sys_p99 _ <<<"${result[agent-sys-$method]}"
    python3 -c "print(f'{\"$method\":<8} agent/reference calls/s ratio: {$ag_rps/$ref_rps:.2f}x, p99 {$ag_p99} ms vs {$ref_p99} ms; agent/agent-sys {$ag_rps/$sys_rps:.2f}x')"
done
echo
taskset -c "$server_cpus" "$bin" events 100000
taskset -c "$server_cpus" "$bin" store 10000
