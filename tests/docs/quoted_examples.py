#!/usr/bin/env python3
"""Checks that README.md and docs/ show only code that the build compiles and the tests run.

Code blocks are found as a CommonMark renderer finds them (markdown-it, from Debian's
python3-markdown-it): fences and indented blocks wherever they stand, in list items and block
quotes too, and HTML blocks or tags with <pre> or <code>. Every block of C++, Lua, SQL, CSV or TOML
must appear, line for line, in what the compiler sees of a source the examples' build compiles, or
in a file those programs open when they run:
- the sources are the build's compile commands (compile_commands.json) of files under examples/,
  each read through the preprocessor with the build's include directories and definitions
  (g++ -E -fdirectives-only): lines it drops, under #if 0 or an #ifdef of something undefined, are
  not seen, and a header under examples/ counts by the lines its inclusion brings in;
- the files opened are watched (inotify) while the examples' programs run, each in a directory of
  its own: a file that is named but never opened is not loaded.
The quoted lines must stand in the same order, indented there by one fixed prefix (a block may be
quoted from inside a function or a raw string), and must be code, not comments: a block of another
language than its source is quoted from a string literal and read in its own language there, a
block of the source's own language must be code there, not the contents of a string, and a block
must hold some code of its own. An indented or HTML code block cannot name its language and is
reported, and so is a fence that is never closed. Shell, CMake and text blocks are commands or
output for the reader and are not checked. Every relative link must lead to a file that exists,
the README must link to every page of docs/, and a link to a heading (page.md#heading) must find
the heading.

Usage: quoted_examples.py <project root> [<build directory>, by default <project root>/build]
"""
import concurrent.futures
import ctypes
import json
import os
import pathlib
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import urllib.parse

try:
    from markdown_it import MarkdownIt
except ImportError:
    # Debian's package, for a python3 that is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from markdown_it import MarkdownIt
    except ImportError:
        raise SystemExit("quoted_examples.py needs python3-markdown-it: run scripts/install-deps.sh")

QUOTED = {"cpp", "lua", "sql", "csv", "toml"}
UNCHECKED = {"sh", "cmake", "text"}
LANGUAGE_OF_SUFFIX = {".cpp": "cpp", ".cc": "cpp", ".cxx": "cpp", ".h": "cpp", ".hpp": "cpp",
                      ".sql": "sql", ".lua": "lua", ".toml": "toml", ".csv": "csv"}
# The kinds of block that cannot name a language.
INDENTED, HTML = "indented", "HTML"
HTML_CODE = re.compile(r"<(pre|code)\b", re.IGNORECASE)
FENCE_LINE = re.compile(r"^[ \t>]*(`{3,}|~{3,})\s*$")

# Character classes of a lexed text.
CODE, COMMENT, STRING, OUTSIDE = "c", "m", "s", "x"

PARSER = MarkdownIt("commonmark")


class Page:
    """A page's code blocks as (line number, language or INDENTED or HTML, lines), its headings'
    texts, its links, and the line numbers of fences that are never closed."""

    def __init__(self, path):
        text = path.read_text(encoding="utf-8")
        lines = text.split("\n")
        self.blocks, self.headings, self.links, self.unclosed = [], [], [], []
        tokens = PARSER.parse(text)
        for index, token in enumerate(tokens):
            if token.type == "fence":
                info = token.info.strip()
                body = token.content.split("\n")[:-1]
                self.blocks.append((token.map[0] + 1, info.split()[0] if info else "", body))
                last = lines[token.map[1] - 1] if token.map[1] - 1 > token.map[0] else ""
                closing = FENCE_LINE.match(last)
                if not (closing and closing.group(1)[0] == token.markup[0]
                        and len(closing.group(1)) >= len(token.markup)):
                    self.unclosed.append(token.map[0] + 1)
            elif token.type == "code_block":
                self.blocks.append((token.map[0] + 1, INDENTED, token.content.split("\n")))
            elif token.type == "html_block" and HTML_CODE.search(token.content):
                self.blocks.append((token.map[0] + 1, HTML, token.content.split("\n")))
            elif token.type == "heading_open":
                self.headings.append(tokens[index + 1].content)
            elif token.type == "inline":
                for child in token.children or []:
                    if child.type == "html_inline" and HTML_CODE.search(child.content):
                        self.blocks.append((token.map[0] + 1, HTML, [child.content]))
                    target = child.attrGet("href") if child.type == "link_open" else (
                        child.attrGet("src") if child.type == "image" else None)
                    if target:
                        self.links.append(urllib.parse.unquote(target))

    def anchors(self):
        """The anchors the headings give, as GitHub spells them."""
        return {re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-") for title in self.headings}


def lex_cpp(text):
    """Classes of C++ text, and the (start, end) of every string literal's contents."""
    classes, literals = [CODE] * len(text), []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text[i] == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() and text[i - 1] not in "uUL8") and text[i - 1] != "_"):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            close = text.find(")" + delimiter + '"', open_paren)
            close = n if close < 0 else close
            end = min(n, close + len(delimiter) + 2)
            classes[i:end] = [STRING] * (end - i)
            literals.append((open_paren + 1, close))
            i = end
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(n, j + 1)
            classes[i:end] = [STRING] * (end - i)
            literals.append((i + 1, min(j, n)))
            i = end
        else:
            i += 1
    return classes, literals


def lex_sql(text):
    classes, i, n = [CODE] * len(text), 0, len(text)
    while i < n:
        if text.startswith("--", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text[i] == "'":
            j = i + 1
            while j < n and not (text[j] == "'" and not text.startswith("''", j)):
                j += 2 if text.startswith("''", j) else 1
            end = min(n, j + 1)
            classes[i:end] = [STRING] * (end - i)
            i = end
        else:
            i += 1
    return classes, []


def lex_lua(text):
    classes, i, n = [CODE] * len(text), 0, len(text)
    long_bracket = re.compile(r"\[(=*)\[")
    while i < n:
        comment = text.startswith("--", i)
        start = i + 2 if comment else i
        bracket = long_bracket.match(text, start)
        if bracket and (comment or text[i] == "["):
            close = text.find("]" + bracket.group(1) + "]", bracket.end())
            end = n if close < 0 else close + len(bracket.group(1)) + 2
            classes[i:end] = [COMMENT if comment else STRING] * (end - i)
            i = end
        elif comment:
            end = text.find("\n", i)
            end = n if end < 0 else end
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(n, j + 1)
            classes[i:end] = [STRING] * (end - i)
            i = end
        else:
            i += 1
    return classes, []


def lex_toml(text):
    classes, i, n = [CODE] * len(text), 0, len(text)
    while i < n:
        if text[i] == "#":
            end = text.find("\n", i)
            end = n if end < 0 else end
            classes[i:end] = [COMMENT] * (end - i)
            i = end
        elif text[i] in "\"'":
            quote = text[i] * 3 if text.startswith(text[i] * 3, i) else text[i]
            j = i + len(quote)
            while j < n and not text.startswith(quote, j) and (len(quote) == 3 or text[j] != "\n"):
                j += 2 if text[j] == "\\" and quote[0] == '"' else 1
            end = min(n, j + len(quote))
            classes[i:end] = [STRING] * (end - i)
            i = end
        else:
            i += 1
    return classes, []


def lex_csv(text):
    return [CODE] * len(text), []


LEXERS = {"cpp": lex_cpp, "sql": lex_sql, "lua": lex_lua, "toml": lex_toml, "csv": lex_csv}


class Source:
    """A file the examples compile or load, its lines as the compiler or the program sees them, and
    the class of every character as read in a given language: its own, or another one for the
    contents of its string literals."""

    def __init__(self, path, language, text):
        self.path, self.language, self.text = path, language, text
        self.lines = [line.rstrip() for line in self.text.split("\n")]
        self.starts = []
        offset = 0
        for line in self.text.split("\n"):
            self.starts.append(offset)
            offset += len(line) + 1
        self.own, self.literals = LEXERS[language](self.text)
        self.read_as = {language: self.own}

    def classes(self, language):
        if language not in self.read_as:
            classes = [OUTSIDE] * len(self.text)
            for start, end in self.literals:
                classes[start:end] = LEXERS[language](self.text[start:end])[0]
            self.read_as[language] = classes
        return self.read_as[language]


class Failure(Exception):
    pass


def example_commands(root, build):
    """(source, directory, arguments) of every compile command of a file under examples/."""
    commands_file = build / "compile_commands.json"
    if not commands_file.is_file():
        raise Failure(f"{commands_file} is missing: configure {build} with CORVANE_BUILD_EXAMPLES and "
                      "CORVANE_BUILD_TESTS on")
    examples = (root / "examples").resolve()
    commands = []
    for entry in json.loads(commands_file.read_text(encoding="utf-8")):
        directory = pathlib.Path(entry["directory"])
        source = (directory / entry["file"]).resolve()
        if examples in source.parents:
            commands.append((source, directory, entry.get("arguments") or shlex.split(entry["command"])))
    if not commands:
        raise Failure(f"{commands_file} compiles nothing under examples/: build the examples")
    return commands


PREPROCESSOR_OPTIONS = ("-I", "-D", "-U", "-isystem", "-iquote", "-idirafter", "-include")
LINE_MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d+)*)$', re.MULTILINE)


def preprocessor_arguments(arguments):
    """The options of a compile command that decide what the preprocessor keeps."""
    kept, i = [], 1
    while i < len(arguments):
        argument = arguments[i]
        if argument in PREPROCESSOR_OPTIONS:
            kept += arguments[i:i + 2]
            i += 2
            continue
        if argument.startswith(PREPROCESSOR_OPTIONS) or argument.startswith("-std="):
            kept.append(argument)
        i += 1
    return kept


def seen_lines(source, directory, arguments, examples):
    """{file under examples/: the numbers of the lines the compiler sees} for one compile command.
    The preprocessor, keeping directives and comments and expanding no macro, drops the lines of
    skipped groups and keeps every other line where it stood."""
    result = subprocess.run(["g++", "-E", "-fdirectives-only", "-x", "c++", *preprocessor_arguments(arguments),
                             str(source)], cwd=directory, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise Failure(f"the preprocessor refuses {source}:\n{result.stderr}")
    output, seen, resolved = result.stdout, {}, {}
    markers = list(LINE_MARKER.finditer(output))
    for index, marker in enumerate(markers):
        name = re.sub(r"\\(.)", r"\1", marker.group(2))
        if name not in resolved:
            path = (directory / name).resolve() if not name.startswith("<") else None
            resolved[name] = path if path is not None and examples in path.parents else None
        current, number = resolved[name], int(marker.group(1))
        if current is None:
            continue
        lines = seen.setdefault(current, set())
        # Back from an included file: the #include on the line before was seen.
        if "2" in marker.group(3).split():
            lines.add(number - 1)
        end = markers[index + 1].start() if index + 1 < len(markers) else len(output)
        for offset, text in enumerate(output[marker.end() + 1:end].split("\n")):
            if text.strip():
                lines.add(number + offset)
    return seen


IN_OPEN, IN_ISDIR = 0x20, 0x40000000


def opened_while_running(programs, examples):
    """The files under examples/ that the programs open, each run with a directory of its own as
    its argument, as the examples' tests run them."""
    libc = ctypes.CDLL(None, use_errno=True)
    inotify = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    if inotify < 0:
        raise Failure(f"cannot watch the files the examples open: {os.strerror(ctypes.get_errno())}")
    try:
        watched = {}
        for directory in [examples, *(path for path in examples.rglob("*") if path.is_dir())]:
            watch = libc.inotify_add_watch(inotify, bytes(directory), IN_OPEN)
            if watch < 0:
                raise Failure(f"cannot watch {directory}: {os.strerror(ctypes.get_errno())}")
            watched[watch] = directory
        with tempfile.TemporaryDirectory() as runs:
            running = [(program, subprocess.Popen([str(program), os.path.join(runs, program.name)], cwd=runs,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
                       for program in programs]
            for program, process in running:
                try:
                    _, errors = process.communicate(timeout=120)
                except subprocess.TimeoutExpired:
                    process.kill()
                    raise Failure(f"the example program {program} did not end within two minutes")
                if process.returncode != 0:
                    raise Failure(f"the example program {program} failed ({process.returncode}):\n{errors}")
        opened, events = set(), b""
        while True:
            try:
                events += os.read(inotify, 65536)
            except BlockingIOError:
                break
        offset = 0
        while offset < len(events):
            watch, mask, _, length = struct.unpack_from("iIII", events, offset)
            name = events[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if watch in watched and name and not mask & IN_ISDIR:
                opened.add(watched[watch] / name)
        return opened
    finally:
        os.close(inotify)


def compiled_and_loaded(root, build):
    """What the compiler sees of the sources under examples/ that the build compiles and of the
    headers there they include, and the files under examples/ their programs open when they run."""
    examples = (root / "examples").resolve()
    commands = example_commands(root, build)
    seen = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(commands)) as pool:
        for lines in pool.map(lambda command: seen_lines(*command, examples), commands):
            for path, numbers in lines.items():
                seen.setdefault(path, set()).update(numbers)
    sources = []
    for path, numbers in sorted(seen.items()):
        language = LANGUAGE_OF_SUFFIX.get(path.suffix, "cpp")
        lines = path.read_text(encoding="utf-8", errors="replace").split("\n")
        text = "\n".join(line if number in numbers else "" for number, line in enumerate(lines, 1))
        sources.append(Source(path, language, text))
    # The programs: a compile command's object file lies in CMakeFiles/<target>.dir/ of the directory
    # where the target's program is made.
    programs = set()
    for _, directory, arguments in commands:
        output = pathlib.Path(arguments[arguments.index("-o") + 1]) if "-o" in arguments else None
        target = next((part[:-4] for part in output.parts if part.endswith(".dir")), None) if output else None
        program = directory / target if target else None
        if program is None or not os.access(program, os.X_OK):
            raise Failure(f"the example program {program or output} is not built: build the examples")
        programs.add(program)
    for path in sorted(opened_while_running(sorted(programs), examples)):
        language = LANGUAGE_OF_SUFFIX.get(path.suffix)
        if language and language != "cpp":
            sources.append(Source(path, language, path.read_text(encoding="utf-8", errors="replace")))
    return sources


def quoted_in(block, language, block_classes, source):
    """True when `block` is a run of `source`'s lines under one common indentation, where every
    character that is code in the block is code in the source read in that language."""
    first = next(line for line in block if line)
    classes = source.classes(language)
    for start in range(len(source.lines) - len(block) + 1):
        candidate = source.lines[start]
        if not candidate.endswith(first) or candidate[: len(candidate) - len(first)].strip():
            continue
        indent = candidate[: len(candidate) - len(first)]
        if not all((line == "" and not text.strip()) or (line and text == indent + line)
                   for line, text in zip(block, source.lines[start:start + len(block)])):
            continue
        if all(block_classes[k][j] != CODE or line[j].isspace()
               or classes[source.starts[start + k] + len(indent) + j] == CODE
               for k, line in enumerate(block) for j in range(len(line))):
            return True
    return False


def block_classes(block, language):
    """The classes of each block line's characters, the block read as one text."""
    classes = LEXERS[language]("\n".join(block))[0]
    result, offset = [], 0
    for line in block:
        result.append(classes[offset:offset + len(line)])
        offset += len(line) + 1
    return result


def check_block(language, block, sources):
    """None when the block is quoted, else why not."""
    block = [line.rstrip() for line in block]
    while block and not block[-1]:
        block.pop()
    while block and not block[0]:
        block.pop(0)
    if not any(block):
        return "is empty"
    classes = block_classes(block, language)
    if not any(cls == CODE and not ch.isspace() for line, line_classes in zip(block, classes)
               for ch, cls in zip(line, line_classes)):
        return "holds no code, only comments"
    if not any(quoted_in(block, language, classes, source) for source in sources):
        return "is not quoted from the code of a file the examples compile or load"
    return None


def main(root, build=None):
    build = build or root / "build"
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    failures = []
    try:
        sources = compiled_and_loaded(root, build)
    except Failure as failure:
        failures.append(str(failure))
        sources = []
    parsed = {}

    def page_of(path):
        if path not in parsed:
            parsed[path] = Page(path)
        return parsed[path]

    for page in pages:
        name = page.relative_to(root)
        for start in page_of(page).unclosed:
            failures.append(f"{name}:{start}: a code block is never closed")
        for start, language, block in page_of(page).blocks:
            if language in (INDENTED, HTML):
                failures.append(f"{name}:{start}: an {language} code block cannot be checked: fence it and name its "
                                "language")
                continue
            if language in UNCHECKED:
                continue
            if language not in QUOTED:
                failures.append(f"{name}:{start}: a code block needs a language ({', '.join(sorted(QUOTED | UNCHECKED))})")
                continue
            why = check_block(language, block, sources) if sources else None
            if why:
                failures.append(f"{name}:{start}: this {language} block {why}")
        for target in page_of(page).links:
            if re.match(r"[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            linked = page.parent / file if file else page
            if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in page_of(linked).anchors()):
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
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) == 3 else None))
