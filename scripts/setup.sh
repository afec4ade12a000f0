#!/usr/bin/env bash
# Installs every Debian package the project needs. Non-interactive and idempotent.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfastrtps-dev libfastcdr-dev fastddsgen
  libspdlog-dev libfmt-dev libeigen3-dev
  libtinyxml2-dev libyaml-cpp-dev liburdfdom-dev liborocos-kdl-dev
  pybind11-dev
  iproute2 util-linux procps
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "setup: ${#packages[@]} packages present"
