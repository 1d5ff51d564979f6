#!/usr/bin/env python3
"""Checks that README.md and docs/ show only code that the build compiles and the tests run.

Every fenced block of C++, Lua, SQL, CSV or TOML in README.md and docs/*.md must appear, line for
line, in a file under examples/: the same lines in the same order, indented there by one fixed
prefix (a block may be quoted from inside a function or a raw string). Shell and CMake blocks are
commands for the reader and are not checked. Every relative link must lead to a file that exists,
and the README must link to every page of docs/. A link to a heading (page.md#heading) must find
the heading.

Usage: quoted_examples.py <project root>
"""
import pathlib
import re
import sys

QUOTED = {"cpp", "lua", "sql", "csv", "toml"}
UNCHECKED = {"sh", "cmake", "text"}
FENCE = re.compile(r"^```(\S*)\s*$")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def fenced_blocks(path):
    """(line number, language, lines) of every fenced block; an unclosed fence is an error."""
    blocks, lines = [], path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        start, language, body = i + 1, match.group(1), []
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i].rstrip())
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: a code block is never closed")
        blocks.append((start, language, body))
        i += 1
    return blocks


def quoted_in(block, source):
    """True when `block` is a run of `source`'s lines under one common indentation."""
    first = next(line for line in block if line)
    for start in range(len(source) - len(block) + 1):
        candidate = source[start]
        if not candidate.endswith(first) or candidate[: len(candidate) - len(first)].strip():
            continue
        indent = candidate[: len(candidate) - len(first)]
        if all((line == "" and not text.strip()) or (line and text == indent + line)
               for line, text in zip(block, source[start:start + len(block)])):
            return True
    return False


def anchors(path):
    """The anchors a page's headings give, as GitHub spells them."""
    found = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").split("\n"):
        if FENCE.match(line) or line.rstrip() == "```":
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main(root):
    examples = [path for path in sorted((root / "examples").rglob("*")) if path.is_file()]
    sources = [[line.rstrip() for line in path.read_text(encoding="utf-8", errors="replace").split("\n")]
               for path in examples]
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    failures = []
    for page in pages:
        name = page.relative_to(root)
        for start, language, block in fenced_blocks(page):
            if language in UNCHECKED:
                continue
            if language not in QUOTED:
                failures.append(f"{name}:{start}: a code block needs a language ({', '.join(sorted(QUOTED | UNCHECKED))})")
                continue
            while block and not block[-1]:
                block.pop()
            while block and not block[0]:
                block.pop(0)
            if not any(block) or not any(quoted_in(block, source) for source in sources):
                failures.append(f"{name}:{start}: this {language} block is not quoted from a file under examples/")
        text = page.read_text(encoding="utf-8")
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            linked = page.parent / file if file else page
            if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in anchors(linked)):
                failures.append(f"{name}: the link to {target} leads nowhere")
    readme = (root / "README.md").read_text(encoding="utf-8")
    for page in pages[1:]:
        if f"](docs/{page.name})" not in readme and f"](docs/{page.name}#" not in readme:
            failures.append(f"README.md: no link to docs/{page.name}")
    for failure in failures:
        print(failure)
    print(f"{len(pages)} pages checked: {'fail' if failures else 'every example is quoted and every link leads somewhere'}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1])))
