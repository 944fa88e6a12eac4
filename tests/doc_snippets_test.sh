#!/bin/sh
# The check of the code in README.md and docs/*.md refuses what it must: an excerpt line missing
# from its source, a block without a mark, a block that does not compile, a dead link and a guide
# the README does not link; and passes what it should (a comment line, a trailing comment).
# Usage: doc_snippets_test.sh CHECKER CXX
set -u
checker=${1:?usage: doc_snippets_test.sh CHECKER CXX}
cxx=${2:?usage: doc_snippets_test.sh CHECKER CXX}
tmp=${QN_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$tmp" && work=$(mktemp -d "$tmp/doc-snippets.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs" "$work/src"
printf 'int f() {\n    return 1;\n}\n' >"$work/src/a.cpp"
cat >"$work/README.md" <<'MD'
# t

[guide](docs/one.md) and [gone](docs/gone.md)

<!-- excerpt: src/a.cpp -->
```cpp
int f() { return 1; } // joined, with a comment
// left out
int g() { return 2; }
```

```cpp
int h();
```
MD
cat >"$work/docs/one.md" <<'MD'
# one

<!-- compile:
{snippet}
int use() { return k(); }
-->
```cpp
int k() { return "x"; }
```

<!-- compile:
#include <string>
-->
```cpp
std::string fine() { return "y"; }
```
MD
printf '# two\n' >"$work/docs/two.md"

python3 "$checker" "$work" "$cxx" >"$work/out" 2>&1
status=$?
grep -v '^ \|^/' "$work/out" | grep -v "error:" >"$work/lines"
cat >"$work/expected" <<'TXT'
README.md:9: not in src/a.cpp: int g() { return 2; }
README.md:12: a C++ block needs an excerpt or compile mark
README.md:3: link to docs/gone.md, which does not exist
docs/one.md:7: does not compile:
README.md: no link to docs/two.md
3 blocks checked in 3 pages, 5 problems
TXT
if [ "$status" -ne 1 ] || ! cmp -s "$work/lines" "$work/expected"; then
    echo "FAIL: status $status, output:"
    cat "$work/out"
    exit 1
fi
grep -q 'invalid conversion' "$work/out" || { echo "FAIL: no compiler message"; cat "$work/out"; exit 1; }
echo "ok"
