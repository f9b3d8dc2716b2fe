#!/usr/bin/env bash
# Installs every Debian 12 package that quarnode's build, tests and run need.
# Idempotent and non-interactive; run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  build-essential clang lld cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-log1.81-dev libboost-program-options1.81-dev
  libboost-thread1.81-dev libboost-context1.81-dev libboost-stacktrace1.81-dev
  libboost-filesystem1.81-dev libboost-json1.81-dev libboost-atomic1.81-dev
  libboost-chrono1.81-dev libboost-date-time1.81-dev libboost-regex1.81-dev
  librocksdb-dev libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libabsl-dev libfmt-dev libcuckoo-dev libisal-dev libgflags-dev
  libgoogle-perftools-dev libconfig++-dev libpcap-dev libnuma-dev
  libdpdk-dev dpdk libconfig-dev iproute2 iputils-ping libibverbs-dev
  libgtest-dev libbenchmark-dev
  openssl
)

missing=()
for p in "${PKGS[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed"* ]] || missing+=("$p")
done
# Boost 1.74's headers conflict with 1.81's.
if [[ $(dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null) == *"install ok installed"* ]]; then
  apt-get remove -y libboost1.74-dev
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
