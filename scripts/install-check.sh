#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds a small consumer against it twice:
# through find_package(quenor_core CONFIG) and through pkg-config.
set -euo pipefail

build_dir=${1:?usage: install-check.sh BUILD_DIR}
src_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libquenor_core.so' -print -quit)")

echo "start-up dependencies"
# OpenCV is loaded with the rotations' module on the first conversion, never at start.
if readelf -d "$libdir/libquenor_core.so" | grep NEEDED | grep -i opencv; then
  echo "libquenor_core.so needs OpenCV at start"
  exit 1
fi
if [ ! -f "$libdir/quenor_core_rotations.so" ]; then
  echo "quenor_core_rotations.so is not installed beside libquenor_core.so"
  exit 1
fi

echo "consumer through find_package"
cmake -S "$src_dir/tests/package" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
# CMake records the library's directory in the programs of the consumer's build tree.
env -u LD_LIBRARY_PATH "$work/cmake/consumer"
env -u LD_LIBRARY_PATH "$work/cmake/zmq_consumer"
env -u LD_LIBRARY_PATH "$work/cmake/control_consumer"
env -u LD_LIBRARY_PATH "$work/cmake/record_consumer"

echo "consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The flags are the package's own: ZeroMQ's include flags stay private to libquenor_zmq.
for package in quenor_core quenor_zmq; do
  cflags=$(pkg-config --cflags "$package" | xargs)
  case "$cflags" in
    -I*" "* | [!-]*) ;;
    -I*) [ "$(realpath -m "${cflags#-I}")" = "$(realpath "$prefix/include")" ] && continue ;;
  esac
  echo "pkg-config --cflags $package: $cflags, expected only the package's include directory"
  exit 1
done
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror -o "$work/consumer-pc" \
    "$src_dir/tests/package/consumer.cpp" \
    $(pkg-config --cflags --libs quenor_core)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
# The form docs/using.md shows: the library's directory recorded in the program, which then
# starts without LD_LIBRARY_PATH.
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/zmq-consumer-pc" "$src_dir/tests/package/zmq_consumer.cpp" \
    $(pkg-config --cflags --libs quenor_zmq) -Wl,-rpath,"$(pkg-config --variable=libdir quenor_zmq)"
env -u LD_LIBRARY_PATH "$work/zmq-consumer-pc"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/record-consumer-pc" "$src_dir/tests/package/record_consumer.cpp" \
    $(pkg-config --cflags --libs quenor_record) -Wl,-rpath,"$(pkg-config --variable=libdir quenor_record)"
env -u LD_LIBRARY_PATH "$work/record-consumer-pc"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror -o "$work/control-consumer-pc" \
    "$src_dir/tests/package/control_consumer.cpp" $(pkg-config --cflags --libs quenor_control) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quenor_control)"
env -u LD_LIBRARY_PATH "$work/control-consumer-pc"
test -x "$prefix/bin/quenor_ctl" || { echo "quenor_ctl is not installed"; exit 1; }

echo "exported symbols"
# The internal classes (members, vtables, type information) must stay hidden. Instantiations of
# standard and Boost templates that merely mention them are the compiler's business, not ours.
undesired=$(nm -D --defined-only -C "$libdir/libquenor_core.so" | cut -d' ' -f3- |
            grep -E '^((vtable|typeinfo|typeinfo name) for )?qn::(ConfigFile|CmdLineParser|PropertyLink|detail)(::|$)' || true)
undesired+=$(nm -D --defined-only -C "$libdir/libquenor_zmq.so" | cut -d' ' -f3- |
             grep -E '^((vtable|typeinfo|typeinfo name) for )?qn::zmq::detail(::|$)' || true)
undesired+=$(nm -D --defined-only -C "$libdir/libquenor_control.so" | cut -d' ' -f3- |
             grep -E '^((vtable|typeinfo|typeinfo name) for )?qn::control::detail(::|$)' || true)
undesired+=$(nm -D --defined-only -C "$libdir/libquenor_record.so" | cut -d' ' -f3- |
             grep -E '^((vtable|typeinfo|typeinfo name) for )?qn::record::(detail|StringSink)(::|$)' || true)
if [ -n "$undesired" ]; then
  echo "internal symbols are exported:"
  echo "$undesired"
  exit 1
fi
echo "install check passed"
