#!/usr/bin/env bash
# Loads the agent's gRPC serving and three references with the same calls (GetVe, and ListVes
# over a host of 100 VEs) and prints calls/s, latency percentiles and the agent's ratio to each,
# the server's CPU time per call, then the StateEvents cost per event and the memory per stored
# VE.
#
# The servers, all on the same cores and loaded the same way:
#   agent      the agent's serving, linked with the agent's allocator as the agent binary is
#   agent-sys  the same program with the system allocator (the allocator's A/B)
#   reference  a grpc++ callback server building the same answers from messages
#   canned     a grpc++ callback server answering the agent's own encoded answers as fixed bytes
#              (no parsing, no serialisation): what grpc++ itself costs per call
#   nghttpd    nghttp2's own server sending the agent's framed answers (5-byte prefix and the
#              encoded message, the same DATA bytes) as static files: what the HTTP/2 library
#              reaches on this machine for the same bytes
# The grpc++ servers run with the system allocator and at most 4 threads (the agent's runtime
# has 4 workers); nghttpd runs NGHTTPD_WORKERS (default 4) workers.
# Each server is loaded ROUNDS times (default 1), the servers taking turns; the median round is
# printed, with the range of calls/s over the rounds.
#
#   bench/grpc/compare.sh [BUILD_DIR]     (a build without sanitizers: scripts/build, build/release)
#
# Environment: SERVER_CPUS (default 0-3) pins every server to the same cores, LOAD_CPUS
# (default 4-7) pins h2load (one thread per CPU); DURATION seconds per run (default 10);
# SERVERS (default "agent reference canned nghttpd agent-sys") picks and orders the servers;
# VE_SHAPE (default lean: one disk, no interface; full: 2 disks, 2 interfaces) what each of the
# host's 100 VEs holds (bench/grpc/bench_data.hpp).
set -euo pipefail
build=${1:-build/release}
bin=$build/bench/grpc/grpc_bench
sys_bin=$build/bench/grpc/grpc_bench_system
rounds=${ROUNDS:-1}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}
duration=${DURATION:-10}
port=${PORT:-50611}
nghttpd_workers=${NGHTTPD_WORKERS:-4}
export VE_SHAPE=${VE_SHAPE:-lean}
read -r -a servers <<<"${SERVERS:-agent reference canned nghttpd agent-sys}"
methods=(ListVes GetVe)
work=$(mktemp -d)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The number of CPUs in a list such as 3-5 or 0,2,4-5.
cpu_count() {
    local n=0 part
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}
load_threads=$(cpu_count "$load_cpus")
if ((load_threads > 16)); then load_threads=16; fi

"$bin" requests "$work"
"$bin" answers "$work" >"$work/answers.out"
# nghttpd serves DOCROOT/protocol.Compute/<method>: the same path h2load asks every server for.
mkdir -p "$work/docroot/protocol.Compute"
for method in "${methods[@]}"; do
    cp "$work/$method.frame" "$work/docroot/protocol.Compute/$method"
done

# The CPU time (user and system, all threads) the server has used so far, in clock ticks.
server_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$server_pid/stat"
}
clock_ticks=$(getconf CLK_TCK)

# run_load NAME METHOD -> prints "calls/s p50 p90 p99 failed cpu_us_per_call" (latencies in
# ms). The server's CPU per call covers the warm-up second too, taken at the measured rate: on
# a machine whose other work takes a share of the pinned cores it tells what calls/s cannot.
run_load() {
    local name=$1 method=$2 log=$work/$1-$2.log out ticks0 ticks1
    ticks0=$(server_ticks)
    out=$(taskset -c "$load_cpus" h2load -c 16 -m 32 -t "$load_threads" -D "$duration" \
        --warm-up-time=1 -d "$work/$method.bin" -H 'content-type: application/grpc' \
        -H 'te: trailers' --log-file="$log" "http://127.0.0.1:$port/protocol.Compute/$method")
    ticks1=$(server_ticks)
    local rps failed
    rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
    failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
    python3 - "$log" "${rps:-0}" "${failed:-?}" "$((ticks1 - ticks0))" "$clock_ticks" "$duration" <<'PY'
import sys
lat = sorted(int(line.split()[2]) for line in open(sys.argv[1]) if line.strip())
def pct(p):
    return lat[min(len(lat) - 1, int(len(lat) * p))] / 1000.0 if lat else float('nan')
rps = float(sys.argv[2])
cpu = int(sys.argv[4]) / int(sys.argv[5])
calls = rps * (float(sys.argv[6]) + 1)
per_call = f"{cpu * 1e6 / calls:.1f}" if calls else "nan"
print(f"{rps:.0f} {pct(0.5):.3f} {pct(0.9):.3f} {pct(0.99):.3f} {sys.argv[3]} {per_call}")
PY
}

# answer_bytes METHOD -> the DATA bytes of one answer (64 calls, one at a time), to show that
# every server sends the same amount.
answer_bytes() {
    local out succeeded data
    out=$(taskset -c "$load_cpus" h2load -n 64 -c 1 -m 1 -d "$work/$1.bin" \
        -H 'content-type: application/grpc' -H 'te: trailers' \
        "http://127.0.0.1:$port/protocol.Compute/$1")
    succeeded=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
    data=$(sed -n 's/^traffic: .* (\([0-9]*\)) data.*/\1/p' <<<"$out")
    if [[ ${succeeded:-0} -gt 0 ]]; then echo $((data / succeeded)); else echo -; fi
}

# Waits until the server answers a TCP connection on the port (at most 10 s).
wait_listening() {
    for _ in $(seq 100); do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "server $1 ended at its start:" >&2
            cat "$work/$1.out" >&2
            exit 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "server $1 did not listen on $port" >&2
    exit 1
}

echo "load before: $(uptime)"
declare -A result bytes
for round in $(seq "$rounds"); do
    for server in "${servers[@]}"; do
        case $server in
            agent) cmd=("$bin" agent "$port") ;;
            agent-sys) cmd=("$sys_bin" agent "$port") ;;
            reference) cmd=("$sys_bin" reference "$port") ;;
            canned) cmd=("$sys_bin" canned "$port" "$work") ;;
            nghttpd) cmd=(nghttpd --no-tls -n "$nghttpd_workers" -d "$work/docroot" "$port") ;;
            *) echo "unknown server $server" >&2; exit 2 ;;
        esac
        taskset -c "$server_cpus" "${cmd[@]}" >"$work/$server.out" 2>&1 &
        server_pid=$!
        wait_listening "$server"
        for method in "${methods[@]}"; do
            if ((round == 1)); then bytes[$server-$method]=$(answer_bytes "$method"); fi
            result[$server-$method]+="$(run_load "$server-r$round" "$method")"$'\n'
        done
        # SIGTERM: a background job of a non-interactive shell ignores SIGINT, and nghttpd keeps
        # that disposition.
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    done
done
echo "load after: $(uptime)"

# The round with the median calls/s of each server and method, and the range of calls/s.
declare -A spread
for key in "${!result[@]}"; do
    spread[$key]=$(sort -n <<<"${result[$key]}" | sed '/^$/d' | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }')
    result[$key]=$(sort -n <<<"${result[$key]}" | sed '/^$/d' | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }')
done

printf '\n100 VEs of the %s shape; the agent answers %s\n' "$VE_SHAPE" \
    "$(sed -n 's/^answers: \([A-Za-z]*\) \([0-9]*\) bytes.*/\1 \2 B/p' "$work/answers.out" | paste -sd, | sed 's/,/, /g')"
printf 'h2load -c 16 -m 32 -t %s, %ss per run, median of %s rounds; servers on CPUs %s, load on CPUs %s\n' \
    "$load_threads" "$duration" "$rounds" "$server_cpus" "$load_cpus"
printf '%-8s %-10s %12s %15s %9s %9s %9s %7s %9s %9s\n' call server calls/s rounds_range p50_ms p90_ms p99_ms failed cpu_us answer_B
for method in "${methods[@]}"; do
    for server in "${servers[@]}"; do
        read -r rps p50 p90 p99 failed cpu_us <<<"${result[$server-$method]}"
        printf '%-8s %-10s %12s %15s %9s %9s %9s %7s %9s %9s\n' "$method" "$server" "$rps" "${spread[$server-$method]}" "$p50" "$p90" "$p99" "$failed" "$cpu_us" "${bytes[$server-$method]}"
    done
done
echo
# The agent's calls/s as a multiple of each other server's, and the p99 latencies and the server
# CPU per call side by side.
for method in "${methods[@]}"; do
    [[ -n ${result[agent-$method]:-} ]] || continue
    read -r ag_rps _ _ ag_p99 _ ag_cpu <<<"${result[agent-$method]}"
    ratios=() p99s=("agent $ag_p99") cpus=("agent $ag_cpu")
    for server in "${servers[@]}"; do
        [[ $server == agent ]] && continue
        read -r rps _ _ p99 _ cpu_us <<<"${result[$server-$method]}"
        ratios+=("$(python3 -c "print(f'{$ag_rps / $rps:.2f}x' if $rps else '-')") vs $server")
        p99s+=("$server $p99")
        cpus+=("$server $cpu_us")
    done
    printf '%-8s agent calls/s: %s\n' "$method" "$(IFS=,; echo "${ratios[*]}" | sed 's/,/, /g')"
    printf '%-8s p99 ms: %s\n' "$method" "$(IFS=,; echo "${p99s[*]}" | sed 's/,/, /g')"
    printf '%-8s server CPU us/call: %s\n' "$method" "$(IFS=,; echo "${cpus[*]}" | sed 's/,/, /g')"
done
echo
taskset -c "$server_cpus" "$bin" events 100000
taskset -c "$server_cpus" "$bin" store 10000
