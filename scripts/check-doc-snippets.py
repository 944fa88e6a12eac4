#!/usr/bin/env python3
"""Checks the code shown in README.md and docs/*.md against the code of the project.

Usage: check-doc-snippets.py SOURCE_DIR CXX [COMPILER FLAG...]

Every C++ block of those files carries, on the line before its opening fence, one of two marks:

  <!-- excerpt: FILE... -->
      The block is taken from FILEs (paths from the source directory), shortened: each of its
      lines, without its trailing `//` comment and with runs of white space as one space, must be
      found in them (where the files break a line, the block may join it). Lines that are only a
      comment stand for what was left out and are not looked for.

  <!-- compile:
  #include <qn/core.hpp>
  {snippet}
  -->
      The block, put where `{snippet}` stands (at the end without it), compiles with CXX (syntax
      only, the project's headers on the include path, warnings as errors). What surrounds it stays
      hidden in the rendered page.

Blocks of other languages may carry an excerpt mark too. Besides, every relative link of those
files must name a file that exists, and the README must link every guide in docs/.
Prints one line per problem and exits with 1 if there is any.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def normalize(text):
    return re.sub(r"\s+", " ", text).strip()


def strip_comment(line):
    # A `//` outside a string literal starts the comment.
    in_string = False
    i = 0
    while i < len(line):
        c = line[i]
        if c == "\\" and in_string:
            i += 2
            continue
        if c == '"':
            in_string = not in_string
        elif not in_string and line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def blocks(lines):
    """Yields (first line number, language, mark, code lines) for each fenced block."""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        start, lang = i, m.group(1)
        j = i + 1
        while j < len(lines) and lines[j].rstrip() != "```":
            j += 1
        mark = None
        k = start - 1
        if k >= 0 and lines[k].rstrip().endswith("-->"):
            while k >= 0 and "<!--" not in lines[k]:
                k -= 1
            if k >= 0:
                mark = "\n".join(lines[k : start])
        yield start + 1, lang, mark, lines[start + 1 : j]
        i = j + 1


def check_excerpt(root, name, number, files, code, problems):
    where = f"{name}:{number}"
    texts = []
    for file in files:
        path = root / file
        if not path.is_file():
            problems.append(f"{where}: excerpt of {file}, which does not exist")
            return
        texts.append(normalize(path.read_text()))
    source = "\n".join(texts)
    for offset, line in enumerate(code):
        text = normalize(strip_comment(line))
        if text and text not in source:
            problems.append(f"{name}:{number + offset + 1}: not in {' '.join(files)}: {line.strip()}")


def check_compile(root, where, mark, code, compiler, problems):
    body = mark.split("\n", 1)[1] if "\n" in mark else ""
    body = body.rsplit("-->", 1)[0]
    snippet = "\n".join(code)
    unit = body.replace("{snippet}", snippet) if "{snippet}" in body else body + "\n" + snippet
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
        f.write(unit + "\n")
        f.flush()
        cmd = compiler + ["-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                          "-I", str(root / "include"), "-I", str(root), f.name]
        result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        problems.append(f"{where}: does not compile:\n{result.stderr.strip()}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    compiler = sys.argv[2:]
    readme = root / "README.md"
    guides = sorted((root / "docs").glob("*.md"))
    problems = []
    checked = 0
    for page in [readme] + guides:
        lines = page.read_text().split("\n")
        name = page.relative_to(root)
        for number, lang, mark, code in blocks(lines):
            where = f"{name}:{number}"
            if mark and re.match(r"\s*<!--\s*excerpt:", mark):
                files = mark.split("excerpt:", 1)[1].rsplit("-->", 1)[0].split()
                check_excerpt(root, name, number, files, code, problems)
                checked += 1
            elif mark and re.match(r"\s*<!--\s*compile:", mark):
                check_compile(root, where, mark, code, compiler, problems)
                checked += 1
            elif lang == "cpp":
                problems.append(f"{where}: a C++ block needs an excerpt or compile mark")
        for number, line in enumerate(lines, 1):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target) or target.startswith("#"):
                    continue
                if not (page.parent / target.split("#")[0]).exists():
                    problems.append(f"{name}:{number}: link to {target}, which does not exist")
    linked = set(LINK.findall(readme.read_text()))
    for guide in guides:
        if str(guide.relative_to(root)) not in linked:
            problems.append(f"README.md: no link to {guide.relative_to(root)}")
    for problem in problems:
        print(problem)
    print(f"{checked} blocks checked in {1 + len(guides)} pages, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
