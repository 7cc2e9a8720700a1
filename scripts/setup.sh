#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine, as root or through sudo.
#   scripts/setup.sh run    install what is missing, build, run the agent in the foreground
#                           (home build/run-home, log mirrored to standard output; Ctrl+C stops it)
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
    echo "agent home: $home (Ctrl+C stops the agent)"
    # Ctrl+C reaches the agent, which stops and exits 0.
    status=0
    env -u VONDLE_SERVICE_NAME build/release/vondle foreground || status=$?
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
