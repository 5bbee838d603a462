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
# Calls/s (and the mean latency, the server's CPU per call) come from runs without h2load's
# per-request log, which would make h2load itself the limit at small answers; the latency
# percentiles come from a separate run with the log. load% is how busy the load's CPUs were
# during the calls/s run (all processes, from /proc/stat), h2l% and srv% the share of their
# CPUs that h2load and the server used themselves. A warning line says when the load's CPUs were
# busy above LOAD_BUSY_WARN % (default 90), by h2load or by other work on the machine, and the
# ratios of such runs are marked load-bound: their calls/s may measure the load, not the server.
#
#   bench/grpc/compare.sh [BUILD_DIR]     (a build without sanitizers: scripts/build, build/release)
#
# Environment: SERVER_CPUS (default 0-3) pins every server to the same cores, LOAD_CPUS
# (default 4-7) pins h2load (one thread per CPU); DURATION seconds per calls/s run (default 10);
# LATENCY_DURATION seconds per latency run (default 5; 0: no latency runs);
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
latency_duration=${LATENCY_DURATION:-5}
load_busy_warn=${LOAD_BUSY_WARN:-90}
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

# measure.py runs one h2load load and reads, over the run, how busy the load's CPUs were
# (/proc/stat), h2load's own CPU time and the server's.
#   throughput SERVER_PID DURATION -- H2LOAD_ARGS...
#       -> "calls/s mean_ms failed cpu_us_per_call load_busy% h2load% server%"
# (load_busy%: all processes on the load's CPUs; h2load%, server%: that process's own CPU time
# over the CPUs it is pinned to)
#   latency LOG -- H2LOAD_ARGS...  -> "p50_ms p90_ms p99_ms load_busy% h2load%"
# The server's CPU per call covers the warm-up second too, taken at the measured rate: on a
# machine whose other work takes a share of the pinned cores it tells what calls/s cannot.
cat >"$work/measure.py" <<'PY'
import os, re, resource, subprocess, sys, time

def cpu_list(spec):
    cpus = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus

def cpu_ticks():
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                ticks[int(m.group(1))] = (sum(v[:8]), v[3] + v[4])  # all, idle + iowait
    return ticks

def busy(before, after, cpus):
    total = sum(after[c][0] - before[c][0] for c in cpus)
    idle = sum(after[c][1] - before[c][1] for c in cpus)
    return 100.0 * (total - idle) / total if total else float("nan")

def proc_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime

def seconds(text):
    m = re.match(r"([0-9.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)] if m else float("nan")

mode = sys.argv[1]
sep = sys.argv.index("--")
args, h2load = sys.argv[2:sep], sys.argv[sep + 1:]
load_cpus = cpu_list(os.environ["LOAD_CPUS"])
server_cpus = cpu_list(os.environ["SERVER_CPUS"])
hz = os.sysconf("SC_CLK_TCK")
server_pid = int(args[0]) if mode == "throughput" else None

cpu0 = cpu_ticks()
srv0 = proc_ticks(server_pid) if server_pid else 0
start = time.monotonic()
out = subprocess.run(["taskset", "-c", os.environ["LOAD_CPUS"], "h2load"] + h2load,
                     check=True, capture_output=True, text=True).stdout
wall = time.monotonic() - start
srv1 = proc_ticks(server_pid) if server_pid else 0
cpu1 = cpu_ticks()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
load_busy = busy(cpu0, cpu1, load_cpus)
h2load_share = 100.0 * (usage.ru_utime + usage.ru_stime) / (wall * len(load_cpus))

if mode == "throughput":
    m = re.search(r"^finished in .*, ([0-9.]+) req/s", out, re.M)
    rps = float(m.group(1)) if m else 0.0
    m = re.search(r"^requests: .* (\d+) failed", out, re.M)
    failed = m.group(1) if m else "?"
    m = re.search(r"^time for request: +(\S+) +(\S+) +(\S+)", out, re.M)
    mean_ms = seconds(m.group(3)) * 1e3 if m else float("nan")
    calls = rps * (float(args[1]) + 1)
    per_call = f"{(srv1 - srv0) / hz * 1e6 / calls:.1f}" if calls else "nan"
    server_share = 100.0 * (srv1 - srv0) / hz / (wall * len(server_cpus))
    print(f"{rps:.0f} {mean_ms:.3f} {failed} {per_call} {load_busy:.0f} {h2load_share:.0f} "
          f"{server_share:.0f}")
else:
    with open(args[0]) as f:
        lat = sorted(int(line.split()[2]) for line in f if line.strip())
    def pct(p):
        return lat[min(len(lat) - 1, int(len(lat) * p))] / 1000.0 if lat else float("nan")
    print(f"{pct(0.5):.3f} {pct(0.9):.3f} {pct(0.99):.3f} {load_busy:.0f} {h2load_share:.0f}")
PY
export LOAD_CPUS=$load_cpus SERVER_CPUS=$server_cpus

# load_bound BUSY H2LOAD: whether the load's CPUs were busy above LOAD_BUSY_WARN % in a run, by
# /proc/stat or by h2load's own CPU time (the two count a little differently).
load_bound() {
    (($1 > load_busy_warn || $2 > load_busy_warn))
}

# warn_if_load_bound WHAT BUSY H2LOAD: a warning line (on stderr now, and again under the
# results) when the load's CPUs were busy above LOAD_BUSY_WARN % during a run.
warn_if_load_bound() {
    if load_bound "$2" "$3"; then
        echo "WARNING: $1: the load's CPUs ($load_cpus) were $2% busy (h2load itself $3%)" |
            tee -a "$work/warnings" >&2
    fi
}

# run_load NAME METHOD -> prints "calls/s mean_ms p50 p90 p99 failed cpu_us_per_call load_busy%
# h2load% server%" (latencies in ms). Calls/s, the mean latency and the CPU figures come from a run
# without h2load's per-request log: writing a line per call costs h2load more than a small answer
# costs a fast server, so with it the load generator would be the limit. The latency percentiles
# come from a second, shorter run with the log (LATENCY_DURATION seconds, 0: none), whose calls/s
# are not used.
run_load() {
    local name=$1 method=$2 log=$work/$1-$2.log tput lat rps mean failed cpu_us busy own srv
    local h2load_args=(-c 16 -m 32 -t "$load_threads" --warm-up-time=1 -d "$work/$method.bin"
        -H 'content-type: application/grpc' -H 'te: trailers')
    local url=http://127.0.0.1:$port/protocol.Compute/$method
    tput=$(python3 "$work/measure.py" throughput "$server_pid" "$duration" -- \
        "${h2load_args[@]}" -D "$duration" "$url")
    read -r rps mean failed cpu_us busy own srv <<<"$tput"
    warn_if_load_bound "$name $method calls/s" "$busy" "$own"
    lat="nan nan nan"
    if ((latency_duration > 0)); then
        lat=$(python3 "$work/measure.py" latency "$log" -- \
            "${h2load_args[@]}" -D "$latency_duration" --log-file="$log" "$url")
        read -r -a fields <<<"$lat"
        warn_if_load_bound "$name $method latency" "${fields[3]}" "${fields[4]}"
        lat="${fields[*]:0:3}"
        rm -f "$log"
    fi
    echo "$name $method: $rps calls/s, p99 ${lat##* } ms, server ${cpu_us} us/call; load CPUs $busy% busy (h2load $own%), the server used $srv% of its CPUs" >&2
    echo "$rps $mean $lat $failed $cpu_us $busy $own $srv"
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
if ((latency_duration > 0)); then
    latency_runs="percentiles from a ${latency_duration}s run with the per-request log"
else
    latency_runs="no percentiles"
fi
printf 'h2load -c 16 -m 32 -t %s, %ss per run (%s), median of %s rounds; servers on CPUs %s, load on CPUs %s\n' \
    "$load_threads" "$duration" "$latency_runs" "$rounds" "$server_cpus" "$load_cpus"
printf '%-8s %-10s %9s %15s %8s %8s %8s %8s %7s %7s %6s %5s %5s %9s\n' call server calls/s \
    rounds_range mean_ms p50_ms p90_ms p99_ms failed cpu_us load% h2l% srv% answer_B
for method in "${methods[@]}"; do
    for server in "${servers[@]}"; do
        read -r rps mean p50 p90 p99 failed cpu_us busy own srv <<<"${result[$server-$method]}"
        printf '%-8s %-10s %9s %15s %8s %8s %8s %8s %7s %7s %6s %5s %5s %9s\n' "$method" "$server" \
            "$rps" "${spread[$server-$method]}" "$mean" "$p50" "$p90" "$p99" "$failed" "$cpu_us" \
            "$busy" "$own" "$srv" "${bytes[$server-$method]}"
    done
done
echo
# The agent's calls/s as a multiple of each other server's (marked when either run's load was the
# limit), and the p99 latencies and the server CPU per call side by side.
for method in "${methods[@]}"; do
    [[ -n ${result[agent-$method]:-} ]] || continue
    read -r ag_rps _ _ _ ag_p99 _ ag_cpu ag_busy ag_own _ <<<"${result[agent-$method]}"
    ratios=() p99s=("agent $ag_p99") cpus=("agent $ag_cpu")
    for server in "${servers[@]}"; do
        [[ $server == agent ]] && continue
        read -r rps _ _ _ p99 _ cpu_us busy own _ <<<"${result[$server-$method]}"
        ratio="$(python3 -c "print(f'{$ag_rps / $rps:.2f}x' if $rps else '-')") vs $server"
        if load_bound "$ag_busy" "$ag_own" || load_bound "$busy" "$own"; then
            ratio+=" (load-bound)"
        fi
        ratios+=("$ratio")
        p99s+=("$server $p99")
        cpus+=("$server $cpu_us")
    done
    printf '%-8s agent calls/s: %s\n' "$method" "$(IFS=,; echo "${ratios[*]}" | sed 's/,/, /g')"
    printf '%-8s p99 ms: %s\n' "$method" "$(IFS=,; echo "${p99s[*]}" | sed 's/,/, /g')"
    printf '%-8s server CPU us/call: %s\n' "$method" "$(IFS=,; echo "${cpus[*]}" | sed 's/,/, /g')"
done
if [[ -s $work/warnings ]]; then
    printf '\nThe load'"'"'s CPUs were busy above %s%% in these runs: their figures may measure the load\n' \
        "$load_busy_warn"
    printf 'rather than the server (give h2load more CPUs, LOAD_CPUS, or a machine without other work).\n'
    cat "$work/warnings"
fi
echo
taskset -c "$server_cpus" "$bin" events 100000
taskset -c "$server_cpus" "$bin" store 10000
