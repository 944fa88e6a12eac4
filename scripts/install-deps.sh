#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the docs need.
# Checks first, so a machine that has everything is left alone and needs no network.
# `install-deps.sh fuzz` adds the clang toolchain with libFuzzer and the sanitizer runtimes;
# `install-deps.sh browser` adds the headless browser that the control page's test drives.
# `install-deps.sh bench` what the benchmarks compare with beyond the build (GStreamer).
# `install-deps.sh systemd` libsystemd, for the control component's systemd watchdog (optional: the
# build goes on without it).
set -euo pipefail

packages=(
  g++ cmake make pkg-config python3
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libopencv-dev libopencv-core-dev libopencv-calib3d-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev doxygen clang-format
  libzmq3-dev cppzmq-dev nlohmann-json3-dev graphviz
  libzstd-dev liblz4-dev libisal-dev zlib1g-dev nodejs
)
for extra in "$@"; do
  case "$extra" in
    # libclang-rt-14-dev ships libclang_rt.fuzzer-x86_64.a and the clang sanitizer runtimes.
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # Debian's Chromium and its driver; the test reaches it through puppeteer-core (npm), which
    # never downloads a browser of its own.
    browser) packages+=(chromium chromium-driver) ;;
    # GStreamer with its app library and base elements: the benchmark's appsrc -> queue -> appsink.
    bench) packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base) ;;
    # Debian's libsystemd: the control component notifies systemd's watchdog through it.
    systemd) packages+=(libsystemd-dev) ;;
    *) echo "unknown package set: $extra (known: fuzz, browser, bench, systemd)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Debian's nodejs comes without npm; other builds of node bring their own.
command -v npm >/dev/null 2>&1 || dpkg -s npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
  cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}"
    echo "run as root: apt-get update && $cmd"
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $cmd
fi
