#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine, as root or through sudo.
#   scripts/setup.sh run    install what is missing, build, run on loopback the test collection
#                           server, the agent (home build/run-home, log on standard output) and
#                           the test profiler; Ctrl+C, or RUN_SECONDS=<n>, stops the three
#   scripts/setup.sh test   install what is missing, build, run every unit test
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  tzdata zlib1g-dev libssl-dev libre2-dev nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev libcpp-httplib-dev)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vondle-ccache}"
JOBS="${JOBS:-$(nproc)}"

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}

# The test collection server on loopback, with the agent's home (its
# vondle.conf) pointed at it; stopped when this script ends.
start_test_server() {
  local home="${VONDLE_HOME:-$PWD/build/run-home}"
  mkdir -p "$home"
  rm -f "$home/vondle.conf"
  build/release/vondle_test_server --conf "$home" </dev/null >"$home/test_server.out" 2>&1 &
  TEST_SERVER_PID=$!
  trap 'kill "$TEST_SERVER_PID" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -s "$home/vondle.conf" ] && break; sleep 0.1; done
  export VONDLE_HOME="$home"
  echo "test collection server: $(head -1 "$home/test_server.out") home=$home"
}

case "${1:-}" in
  run)
    install_missing
    build release
    home="$PWD/build/run-home"
    export VONDLE_HOME="$home"
    # The test collection server writes a fresh vondle.conf pointing at it.
    start_test_server
    conf="$home/vondle.conf"
    # The local run's settings.
    grep -q '^log_stdout_enabled=' "$conf" || echo 'log_stdout_enabled=true' >>"$conf"
    grep -q '^cloud_metadata_url=' "$conf" || echo 'cloud_metadata_url=off' >>"$conf"
    # What the server receives, beside what the agent logs.
    tail -n +1 -f "$home/test_server.out" | sed -u 's/^/[test server] /' &
    TAIL_PID=$!
    trap 'kill "$TEST_SERVER_PID" "$TAIL_PID" 2>/dev/null || true' EXIT
    # The profilers' port: a free one of this machine, so that a second run
    # (or another agent) does not make this one give up its port.
    if ! grep -q '^net_udp_port=' "$conf"; then
      udp_port=""
      for _ in $(seq 50); do
        p=$((20000 + RANDOM % 40000))
        if command -v ss >/dev/null && ss -Hlun "sport = :$p" | grep -q .; then continue; fi
        udp_port=$p
        break
      done
      echo "net_udp_port=${udp_port:-6600}" >>"$conf"
    fi
    udp_port="$(sed -n 's/^net_udp_port=//p' "$conf" | tail -1)"
    echo "agent home: $home, profiler port: $udp_port (Ctrl+C stops the run)"
    env -u VONDLE_SERVICE_NAME build/release/vondle foreground &
    AGENT_PID=$!
    PROFILER_PID=""
    stop_run() {
      kill -TERM "$AGENT_PID" 2>/dev/null || true
      [ -n "$PROFILER_PID" ] && kill -TERM "$PROFILER_PID" 2>/dev/null || true
    }
    trap 'kill "$TEST_SERVER_PID" "$TAIL_PID" "$AGENT_PID" ${PROFILER_PID:+"$PROFILER_PID"} ${TIMER_PID:+"$TIMER_PID"} 2>/dev/null || true; wait "$TEST_SERVER_PID" 2>/dev/null || true' EXIT
    trap 'stop_run' INT TERM
    # The profiler starts sending once the agent is up; until its listener is
    # bound the datagrams are lost, as a profiler's would be.
    sleep 1
    build/release/vondle_test_profiler -port "$udp_port" -rate "${PROFILER_RATE:-5}" </dev/null &
    PROFILER_PID=$!
    if [ -n "${RUN_SECONDS:-}" ]; then
      (sleep "$RUN_SECONDS" && kill -TERM "$AGENT_PID" "$PROFILER_PID" 2>/dev/null) &
      TIMER_PID=$!
    fi
    status=0
    # wait returns early on a trapped signal; the agent is then waited again.
    while :; do
      status=0
      wait "$AGENT_PID" || status=$?
      kill -0 "$AGENT_PID" 2>/dev/null || break
    done
    kill -TERM "$PROFILER_PID" 2>/dev/null || true
    wait "$PROFILER_PID" 2>/dev/null || true
    [ -n "${TIMER_PID:-}" ] && kill "$TIMER_PID" 2>/dev/null || true
    exit "$status"
    ;;
  test)
    install_missing
    build release
    ctest --preset release
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
