#!/bin/sh
# The split example on loopback: one source process and two analyzing processes, the frames spread
# over them by push/pull. Ends by itself once the source has sent its frames.
# Usage: demo-split.sh PROGRAM
set -u
program=${1:?usage: demo-split.sh PROGRAM}
work=$(mktemp -d) || exit 1
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT INT TERM

# The source binds a free port on the loopback address and names it.
"$program" source --source_frames=150 --source_rate=30 --link_endpoint='tcp://127.0.0.1:*' \
    >"$work/source.out" 2>&1 &
source=$!
for _ in $(seq 100); do
    endpoint=$(sed -n 's/^link: sending on //p' "$work/source.out")
    [ -n "$endpoint" ] && break
    sleep 0.05
done
if [ -z "$endpoint" ]; then
    cat "$work/source.out"
    echo "demo-split: the source did not start" >&2
    exit 1
fi
echo "source sends on $endpoint"
for n in 1 2; do
    "$program" analyzer --link_endpoint="$endpoint" --idleExit=1.5 2>&1 | sed "s/^/[analyzer $n] /" &
done
wait "$source"
status=$?
sed 's/^/[source] /' "$work/source.out"
wait
exit $status
