#!/usr/bin/env bash
# Installs the Debian packages dvrcore needs, only those missing, in layers:
#   scripts/setup.sh            building and running (the main job)
#   scripts/setup.sh test       and what the tests need
#   scripts/setup.sh bench      and what the benchmarks need
#   scripts/setup.sh lint       and the format and clang-tidy checks
# Layers add up: "scripts/setup.sh test bench" installs all three.
# DVRCORE_SETUP_EXTRA adds more packages (scripts/fuzz.sh adds clang).
set -euo pipefail

# Compiler, build tools and the libraries the core links.
packages=(
  cmake g++ gcc make pkg-config
  libboost-system-dev libboost-filesystem-dev libtinyxml-dev libwxgtk3.2-dev
  libgoogle-perftools-dev
  # The video example plug-ins, which the main job runs: FFmpeg's libraries
  # (libx264 comes with libavcodec), and its command line, which the video
  # tests use to check recordings (ffprobe) and to serve a network source.
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
)
for layer in "$@"; do
  case $layer in
    # GoogleTest and GMock for the unit and integration tests; for the package
    # test dpkg-shlibdeps (dpkg-dev) and file, which cpack calls for the
    # packages' dependencies, and lintian; the Prometheus client library's
    # parser, which reads "metrics.prom" in the integration tests; python3 for
    # the architecture check.
    test) packages+=(libgtest-dev libgmock-dev dpkg-dev file lintian python3 python3-prometheus-client) ;;
    # The format check and clang-tidy (scripts/lint.sh).
    lint) packages+=(clang-format clang-tidy) ;;
    # Google Benchmark, the baselines' ZeroMQ, lock-free queue and spdlog,
    # python3 for the table.
    bench) packages+=(libbenchmark-dev libzmq3-dev libconcurrentqueue-dev libspdlog-dev python3) ;;
    *)
      echo "scripts/setup.sh: unknown layer \"$layer\" (test, bench or lint)" >&2
      exit 2
      ;;
  esac
done
if [ "${DVRCORE_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<< "$DVRCORE_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
