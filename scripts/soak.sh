#!/usr/bin/env bash
# Soak run by hand (not in CI), over an existing release build (build/release):
# the test collection server, the agent in a temporary home and the test
# profiler at a steady rate, all on loopback, plus process churn (short-lived
# processes, some under the name the counter tasks watch). Every 60 s it prints
# the agent's VmRSS, VmHWM, threads, open fds and the heap figures of its
# self-profiler's loopback memory page; at the end it fails (exit 1) when VmRSS
# grew by more than 10 % over the sample taken after the first 10 minutes.
#   SOAK_SECONDS   run length (default 3600)
#   PROFILER_RATE  test profiler transactions per second (default 20)
#   CHURN_PER_SEC  short-lived processes started per second (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

SOAK_SECONDS="${SOAK_SECONDS:-3600}"
PROFILER_RATE="${PROFILER_RATE:-20}"
CHURN_PER_SEC="${CHURN_PER_SEC:-4}"
BASELINE_AFTER=600
SAMPLE_EVERY=60

for b in vondle vondle_test_server vondle_test_profiler; do
  [ -x "build/release/$b" ] || {
    echo "soak: build/release/$b missing; build the release preset first" >&2
    exit 2
  }
done

home="$(mktemp -d "${TMPDIR:-/tmp}/vondle-soak-XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "soak: home kept at $home (agent.out, test_server.out)"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free loopback port of this machine (tcp or udp).
free_port() {
  local proto="$1" p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if command -v ss >/dev/null && ss -Hln"$proto" "sport = :$p" | grep -q .; then continue; fi
    echo "$p"
    return
  done
  echo 0
}

# The test collection server writes a vondle.conf pointing at itself.
build/release/vondle_test_server --conf "$home" </dev/null >"$home/test_server.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$home/vondle.conf" ] && break; sleep 0.1; done
[ -s "$home/vondle.conf" ] || {
  echo "soak: the test collection server wrote no vondle.conf" >&2
  exit 2
}
conf="$home/vondle.conf"
udp_port="$(free_port u)"
pprof_port="$(free_port t)"
cat >>"$conf" <<EOF
log_stdout_enabled=true
cloud_metadata_url=off
net_udp_port=$udp_port
app_process_name=soakapp
pprof_enabled=true
pprof_http_enabled=true
pprof_http_address=127.0.0.1:$pprof_port
pprof_interval=$((SAMPLE_EVERY * 1000))
EOF

VONDLE_HOME="$home" env -u VONDLE_SERVICE_NAME build/release/vondle foreground \
  </dev/null >"$home/agent.out" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
sleep 1
build/release/vondle_test_profiler -port "$udp_port" -rate "$PROFILER_RATE" \
  </dev/null >"$home/profiler.out" 2>&1 &
PIDS+=($!)

# Churn: short-lived processes, every other one named as the application.
cp "$(command -v sleep)" "$home/soakapp"
gap="$(awk -v n="$CHURN_PER_SEC" 'BEGIN { printf "%.3f", 1 / n }')"
(
  i=0
  while :; do
    i=$((i + 1))
    d="0.$((RANDOM % 9 + 1))"
    if ((i % 2)); then "$home/soakapp" "$d" & else sleep "$d" & fi
    sleep "$gap"
  done
) </dev/null >/dev/null 2>&1 &
PIDS+=($!)

status_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$AGENT_PID/status" 2>/dev/null; }
memory_page() {
  command -v curl >/dev/null || return 0
  curl -fsS --max-time 5 "http://127.0.0.1:$pprof_port/debug/pprof/memory" 2>/dev/null |
    awk '$1 == "#" && ($2 == "Alloc" || $2 == "Sys") { printf " %s=%dKiB", tolower($2), $4 / 1024 }'
}

echo "soak: ${SOAK_SECONDS}s, home $home, profiler port $udp_port, pprof 127.0.0.1:$pprof_port"
printf '%8s %10s %10s %8s %6s  %s\n' elapsed VmRSS_kB VmHWM_kB threads fds heap
start=$(date +%s)
next=$((start + SAMPLE_EVERY))
end=$((start + SOAK_SECONDS))
baseline="" last="" first=""
sample() {
  local el=$(($(date +%s) - start)) rss hwm thr fds
  rss="$(status_field VmRSS)"
  hwm="$(status_field VmHWM)"
  thr="$(status_field Threads)"
  fds="$(find "/proc/$AGENT_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
  printf '%8s %10s %10s %8s %6s %s\n' "${el}s" "$rss" "$hwm" "$thr" "$fds" "$(memory_page)"
  last="$rss"
  [ -n "$first" ] || first="$rss"
  if [ -z "$baseline" ] && ((el >= BASELINE_AFTER)); then baseline="$rss"; fi
}
while (($(date +%s) < end)); do
  kill -0 "$AGENT_PID" 2>/dev/null || {
    echo "soak: FAIL the agent exited early (see $home/agent.out)"
    exit 1
  }
  if (($(date +%s) >= next)); then
    sample
    next=$((next + SAMPLE_EVERY))
  fi
  sleep 1
done
sample

# A run shorter than the warm-up compares with the first sample instead.
ref="${baseline:-$first}"
refname="after ${BASELINE_AFTER}s"
[ -n "$baseline" ] || refname="first sample (run shorter than ${BASELINE_AFTER}s)"
growth=$(awk -v a="$ref" -v b="$last" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')
echo "soak: VmRSS ${ref} kB at the ${refname}, ${last} kB at the end: ${growth} %"
if awk -v g="$growth" 'BEGIN { exit !(g > 10) }'; then
  echo "soak: FAIL VmRSS grew by more than 10 %"
  exit 1
fi
echo "soak: PASS"
