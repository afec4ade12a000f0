#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not yet installed.
# Non-interactive and idempotent; never upgrades a package that is present.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfastrtps-dev libfastcdr-dev fastddsgen
  libspdlog-dev libfmt-dev libeigen3-dev
  libtinyxml2-dev libyaml-cpp-dev liburdfdom-dev liborocos-kdl-dev
  pybind11-dev
  iproute2 util-linux procps
  openssl libssl-dev             # the link's keystore: scripts/make_keystore.sh, its checks
  python3                        # scripts/sanitize.sh's TSan report triage
  clang-14 libclang-rt-14-dev    # scripts/fuzz.sh (libFuzzer's runtime is only recommended)
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
# --no-upgrade: a package that is already installed stays at its version.
$SUDO apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
echo "setup: ${#missing[@]} packages installed, ${#packages[@]} present"
