#!/usr/bin/env bash
# Installs the Debian packages dvrcore needs to build and test, only those missing.
set -euo pipefail

packages=(
  cmake g++ gcc make pkg-config
  libboost-system-dev libboost-filesystem-dev libtinyxml-dev libwxgtk3.2-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev
  libzmq3-dev libspdlog-dev
)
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
