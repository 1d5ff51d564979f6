#!/usr/bin/env python3
"""Checks that README.md and docs/ show only code that the build compiles and the tests run.

Every code block of C++, Lua, SQL, CSV or TOML in README.md and docs/*.md must appear, line for
line, in a source the examples' build compiles (a program named by examples/CMakeLists.txt, or a
header it includes) or in a file such a program loads (one it names in a string, such as the
schema and the migrations): the same lines in the same order, indented there by one fixed prefix
(a block may be quoted from inside a function or a raw string). The quoted lines must be code, not
comments: a block of another language than its source is quoted from a string literal and read in
its own language there, and a block must hold some code of its own. Fences of backticks or tildes,
indented up to three spaces, are all seen; an indented code block cannot name its language and is
reported. Shell and CMake blocks are commands for the reader and are not checked. Every relative
link must lead to a file that exists, and the README must link to every page of docs/. A link to a
heading (page.md#heading) must find the heading.

Usage: quoted_examples.py <project root>
"""
import pathlib
import re
import sys

QUOTED = {"cpp", "lua", "sql", "csv", "toml"}
UNCHECKED = {"sh", "cmake", "text"}
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
LINK = re.compile(r"\]\(([^)\s]+)\)")
LIST_ITEM = re.compile(r"^ {0,3}([-*+]|\d+[.)])( |$)")
LANGUAGE_OF_SUFFIX = {".cpp": "cpp", ".cc": "cpp", ".cxx": "cpp", ".h": "cpp", ".hpp": "cpp",
                      ".sql": "sql", ".lua": "lua", ".toml": "toml", ".csv": "csv"}

# Character classes of a lexed text.
CODE, COMMENT, STRING, OUTSIDE = "c", "m", "s", "x"


def code_blocks(path):
    """(line number, language, lines, indexes of the lines it covers) of every code block; the
    language is None for an indented block. An unclosed fence is an error."""
    blocks, lines = [], path.read_text(encoding="utf-8").split("\n")
    i, previous, in_list = 0, "", False
    while i < len(lines):
        line = lines[i]
        match = FENCE.match(line)
        if match and not (match.group(2)[0] == "`" and "`" in match.group(3)):
            indent, fence, info = len(match.group(1)), match.group(2), match.group(3).strip()
            start, body = i + 1, []
            closing = re.compile(r"^ {0,3}" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$")
            i += 1
            while i < len(lines) and not closing.match(lines[i]):
                text = lines[i]
                strip = len(text) - len(text.lstrip(" "))
                body.append(text[min(strip, indent):].rstrip())
                i += 1
            if i == len(lines):
                raise ValueError(f"{start}: a code block is never closed")
            blocks.append((start, info.split()[0] if info else "", body, range(start - 1, i + 1)))
            previous = lines[i]
            i += 1
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and line.strip() and not previous.strip() and not in_list:
            # An indented code block: it runs to the next line that is neither blank nor indented.
            start, body = i + 1, []
            while i < len(lines) and (not lines[i].strip() or lines[i].startswith(("    ", "\t"))):
                body.append(lines[i].rstrip())
                i += 1
            blocks.append((start, None, body, range(start - 1, i)))
            previous = ""
            continue
        if line.strip():
            # Inside a list, indented lines continue its items.
            in_list = bool(LIST_ITEM.match(line)) or (in_list and line.startswith("  "))
        previous = line
        i += 1
    return blocks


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
    """A file the examples compile or load, its lines, and the class of every character as read
    in a given language: its own, or another one for the contents of its string literals."""

    def __init__(self, path, language):
        self.path, self.language = path, language
        self.text = path.read_text(encoding="utf-8", errors="replace")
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


def compiled_and_loaded(root):
    """The files under examples/ that its CMakeLists.txt compiles, the headers they include, and
    the files or directories those sources name in a string: (path, language) pairs."""
    examples = root / "examples"
    script = re.sub(r"#[^\n]*", "", (examples / "CMakeLists.txt").read_text(encoding="utf-8"))
    commands = [(name.lower(), args.split()) for name, args in re.findall(r"(\w+)\s*\(([^)]*)\)", script)]
    variables, compiled = {}, []

    def expand(word, scope):
        return re.sub(r"\$\{(\w+)\}", lambda m: " ".join(scope.get(m.group(1), [])), word)

    def run(commands, scope):
        i = 0
        while i < len(commands):
            name, args = commands[i]
            args = [part for word in args for part in expand(word, scope).split()]
            if name == "set" and args:
                scope[args[0]] = args[1:]
            elif name == "add_executable" and args:
                compiled.extend(examples / word for word in args[1:]
                                if pathlib.Path(word).suffix in LANGUAGE_OF_SUFFIX)
            elif name == "foreach" and args:
                depth, j = 1, i + 1
                while j < len(commands) and depth:
                    depth += {"foreach": 1, "endforeach": -1}.get(commands[j][0], 0)
                    j += 1
                values = [v for name_ in args[2:] for v in scope.get(name_, [])] if args[1:2] == ["IN"] else args[1:]
                for value in values:
                    run(commands[i + 1:j - 1], dict(scope, **{args[0]: [value]}))
                i = j
                continue
            i += 1

    run(commands, variables)
    found, pending = {}, [path for path in compiled if path.is_file()]
    while pending:
        path = pending.pop()
        if path in found:
            continue
        found[path] = Source(path, LANGUAGE_OF_SUFFIX[path.suffix])
        source = found[path]
        if source.language != "cpp":
            continue
        code = "".join(ch if cls != COMMENT else " " for ch, cls in zip(source.text, source.own))
        for included in re.findall(r'#\s*include\s*"([^"]+)"', code):
            candidate = path.parent / included
            if candidate.is_file() and candidate.suffix in LANGUAGE_OF_SUFFIX:
                pending.append(candidate)
        # Files named in a string, taken from examples/ as the programs take them.
        for start, end in source.literals:
            literal = source.text[start:end]
            if not re.fullmatch(r"[\w.-]+(/[\w.-]+)*", literal) or ".." in literal.split("/"):
                continue
            named = examples / literal
            files = sorted(named.rglob("*")) if named.is_dir() else [named]
            pending.extend(f for f in files if f.is_file() and f.suffix in LANGUAGE_OF_SUFFIX)
    return list(found.values())


def quoted_in(block, language, block_classes, source):
    """True when `block` is a run of `source`'s lines under one common indentation, where every
    character that is code in the block is code or text in the source read in that language."""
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
               or classes[source.starts[start + k] + len(indent) + j] in (CODE, STRING)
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


def anchors(path):
    """The anchors a page's headings give, as GitHub spells them."""
    found = set()
    try:
        in_code = {index for *_, covered in code_blocks(path) for index in covered}
    except ValueError:
        return found
    for index, line in enumerate(path.read_text(encoding="utf-8").split("\n")):
        if index not in in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main(root):
    sources = compiled_and_loaded(root)
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    failures = []
    for page in pages:
        name = page.relative_to(root)
        try:
            blocks = code_blocks(page)
        except ValueError as unclosed:
            failures.append(f"{name}:{unclosed}")
            blocks = []
        for start, language, block, _ in blocks:
            if language is None:
                failures.append(f"{name}:{start}: an indented code block cannot be checked: fence it and name its language")
                continue
            if language in UNCHECKED:
                continue
            if language not in QUOTED:
                failures.append(f"{name}:{start}: a code block needs a language ({', '.join(sorted(QUOTED | UNCHECKED))})")
                continue
            why = check_block(language, block, sources)
            if why:
                failures.append(f"{name}:{start}: this {language} block {why}")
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
