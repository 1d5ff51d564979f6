#!/usr/bin/env python3
"""Tests of quoted_examples.py on a small project: a block counts as quoted only from what the
compiler sees of a source the build compiles, or from a file its programs open, and code blocks are
found wherever a CommonMark renderer finds them."""
import contextlib
import io
import json
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quoted_examples  # noqa: E402

MAIN = '''\
#include "tour/shared.h"
// Named, never opened.
const char* unloaded = "unloaded.sql";
const char* text = "from_literal();";
int main() {
    run_study();
    /*
    never_compiled();
    */
    // commented_out();
#if 0
    compiled_out();
#endif
#ifdef NEVER_DEFINED
    not_defined();
#endif
#ifdef EXAMPLE_DEFINED
    defined_by_the_build();
#endif
    const char* script = R"lua(
local plant = db:read('Plant')
--[[
db:never_run()
]]
-- db:commented()
)lua";
    return 0;
}
'''

FILES = {
    "examples/main.cpp": MAIN,
    "examples/tour/first.cpp": 'void first_area() {\n    open_file("demand");\n}\n',
    "examples/tour/shared.h": "inline void shared_helper() {}\n",
    # Compiled by no command of the build, whatever a CMakeLists.txt may seem to say.
    "examples/unbuilt.cpp": "void unbuilt() {\n    from_unbuilt();\n}\n",
    "examples/notes.md": "```cpp\nfrom_notes();\n```\n",
    "examples/schema.sql": "CREATE TABLE Plant (id INTEGER PRIMARY KEY);\n/*\nCREATE TABLE Hidden (id INTEGER);\n*/\n",
    "examples/unloaded.sql": "CREATE TABLE Unloaded (id INTEGER PRIMARY KEY);\n",
    "docs/page.md": "# Page\n",
}

# (README text, None when every block is quoted, else a text of the report).
CASES = [
    # Quoted: code the compiler sees, in any fence form and container.
    ("```cpp\nrun_study();\n```", None),
    ("```cpp\nint main() {\n    run_study();\n```", None),
    ("~~~cpp title\nopen_file(\"demand\");\n~~~", None),
    ("  ````cpp\n  inline void shared_helper() {}\n  ````", None),
    ("```cpp\n#include \"tour/shared.h\"\n```", None),
    ("```cpp\n    defined_by_the_build();\n```", None),
    ("- an item:\n\n  ```cpp\n  run_study();\n  ```", None),
    ("> ```cpp\n> run_study();\n> ```", None),
    ("```lua\nlocal plant = db:read('Plant')\n```", None),
    ("```sql\nCREATE TABLE Plant (id INTEGER PRIMARY KEY);\n```", None),
    ("```sh\nanything at all\n```", None),
    ("- an item\n\n    that goes on\n", None),
    # Not quoted: files the build neither compiles nor opens, comments, skipped groups, strings.
    ("```cpp\nfrom_notes();\n```", "README.md:1: this cpp block is not quoted"),
    ("```cpp\nfrom_unbuilt();\n```", "README.md:1: this cpp block is not quoted"),
    ("```cpp\nnever_compiled();\n```", "README.md:1: this cpp block is not quoted"),
    ("```cpp\n// commented_out();\n```", "README.md:1: this cpp block holds no code, only comments"),
    ("```cpp\ncompiled_out();\n```", "README.md:1: this cpp block is not quoted"),
    ("```cpp\nnot_defined();\n```", "README.md:1: this cpp block is not quoted"),
    ("```cpp\nfrom_literal();\n```", "README.md:1: this cpp block is not quoted"),
    ("```lua\ndb:never_run()\n```", "README.md:1: this lua block is not quoted"),
    ("```lua\n-- db:commented()\n```", "README.md:1: this lua block holds no code, only comments"),
    ("```sql\nCREATE TABLE Hidden (id INTEGER);\n```", "README.md:1: this sql block is not quoted"),
    ("```sql\nCREATE TABLE Unloaded (id INTEGER PRIMARY KEY);\n```", "README.md:1: this sql block is not quoted"),
    # Every form of code block is seen.
    ("1. an item\n\n    ```cpp\n    not_in_any_example();\n    ```", "README.md:3: this cpp block is not quoted"),
    ("- an item\n\n     ```cpp\n     not_in_any_example();\n     ```", "README.md:3: this cpp block is not quoted"),
    ("> ```cpp\n> not_in_any_example();\n> ```", "README.md:1: this cpp block is not quoted"),
    ("``` cpp\nnot_in_any_example();\n```", "README.md:1: this cpp block is not quoted"),
    ("~~~~\nnot_in_any_example();\n~~~~", "README.md:1: a code block needs a language"),
    ("Text.\n\n    not_in_any_example();\n", "README.md:3: an indented code block cannot be checked"),
    ("- an item\n\n        not_in_any_example();\n", "README.md:3: an indented code block cannot be checked"),
    ("<pre><code>not_in_any_example();\n</code></pre>", "README.md:1: an HTML code block cannot be checked"),
    ("```cpp\nrun_study();\n", "README.md:1: a code block is never closed"),
    ("[gone](docs/gone.md) and [no heading](docs/page.md#nowhere)", "the link to docs/gone.md leads nowhere"),
    ("[no heading](docs/page.md#nowhere)", "the link to docs/page.md#nowhere leads nowhere"),
]


class QuotedExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        root = cls.root = pathlib.Path(cls.directory.name)
        for name, text in FILES.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        # The build: what it compiles, and programs that open what the real ones would.
        build = root / "build" / "examples"
        build.mkdir(parents=True)
        commands = []
        for target, source in [("example", "main.cpp"), ("tour_first", "tour/first.cpp")]:
            commands.append({"directory": str(build), "file": str(root / "examples" / source),
                             "command": f"/usr/bin/c++ -DEXAMPLE_DEFINED -I{root / 'examples'} -std=c++20 "
                                        f"-o CMakeFiles/{target}.dir/{source}.o -c {root / 'examples' / source}"})
            program = build / target
            program.write_text(f"#!/bin/sh\ncat {root / 'examples' / 'schema.sql'} > /dev/null\n")
            program.chmod(0o755)
        (root / "build" / "compile_commands.json").write_text(json.dumps(commands))
        # The sources and the files opened do not change from case to case: found once.
        sources = quoted_examples.compiled_and_loaded(root, root / "build")
        cls.find_sources, quoted_examples.compiled_and_loaded = quoted_examples.compiled_and_loaded, \
            lambda *_: sources

    @classmethod
    def tearDownClass(cls):
        quoted_examples.compiled_and_loaded = cls.find_sources
        cls.directory.cleanup()

    def test_forms_of_blocks_and_where_they_are_quoted_from(self):
        for page, refused in CASES:
            with self.subTest(page=page):
                (self.root / "README.md").write_text(page + "\n\n[page](docs/page.md)\n", encoding="utf-8")
                report = io.StringIO()
                with contextlib.redirect_stdout(report):
                    status = quoted_examples.main(self.root)
                if refused is None:
                    self.assertEqual(status, 0, report.getvalue())
                else:
                    self.assertEqual(status, 1, report.getvalue())
                    self.assertIn(refused, report.getvalue())


if __name__ == "__main__":
    unittest.main()
