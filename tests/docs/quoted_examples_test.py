#!/usr/bin/env python3
"""Tests of quoted_examples.py on small projects: a block counts as quoted only from the code of a
file the examples compile or load, and every form of code block is seen."""
import contextlib
import io
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quoted_examples  # noqa: E402

CMAKE = """\
set(AREAS first)
add_executable(example main.cpp)
foreach(area IN LISTS AREAS)
  add_executable(tour_${area} tour/${area}.cpp)
endforeach()
"""

MAIN = '''\
#include "tour/shared.h"
// Loaded at run time, as the tour copies it.
const char* schema = "schema.sql";
int main() {
    run_study();
    /*
    never_compiled();
    */
    // commented_out();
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

TOUR = """\
void first_area() {
    open_file("demand");
}
"""

SCHEMA = """\
CREATE TABLE Plant (id INTEGER PRIMARY KEY);
/*
CREATE TABLE Hidden (id INTEGER);
*/
"""


class QuotedExamplesTest(unittest.TestCase):
    def check(self, page, extra=None):
        """quoted_examples's exit status and report on a project whose README is `page`."""
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            files = {"examples/CMakeLists.txt": CMAKE, "examples/main.cpp": MAIN,
                     "examples/tour/first.cpp": TOUR, "examples/tour/shared.h": "inline void shared_helper() {}\n",
                     "examples/schema.sql": SCHEMA, "examples/notes.md": "```cpp\nfrom_notes();\n```\n",
                     "examples/unbuilt.cpp": "void unbuilt() {\n    from_unbuilt();\n}\n",
                     "docs/page.md": "# Page\n", "README.md": textwrap.dedent(page) + "\n[page](docs/page.md)\n"}
            files.update(extra or {})
            for name, text in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text, encoding="utf-8")
            report = io.StringIO()
            with contextlib.redirect_stdout(report):
                status = quoted_examples.main(root)
            return status, report.getvalue()

    def assert_quoted(self, page):
        status, report = self.check(page)
        self.assertEqual(status, 0, report)

    def assert_refused(self, page, why):
        status, report = self.check(page)
        self.assertEqual(status, 1, report)
        self.assertIn(why, report)

    def test_code_of_compiled_and_loaded_files_is_quoted(self):
        for page in ["```cpp\nrun_study();\n```\n",
                     "```cpp\nint main() {\n    run_study();\n```\n",
                     "```cpp title\nopen_file(\"demand\");\n```\n",
                     "```cpp\ninline void shared_helper() {}\n```\n",
                     "```lua\nlocal plant = db:read('Plant')\n```\n",
                     "```sql\nCREATE TABLE Plant (id INTEGER PRIMARY KEY);\n```\n",
                     "~~~cpp\nrun_study();\n~~~\n",
                     "  ````cpp\n  run_study();\n  ````\n",
                     "```sh\nanything at all\n```\n"]:
            with self.subTest(page=page):
                self.assert_quoted(page)

    def test_blocks_from_files_the_build_does_not_compile_or_load_are_refused(self):
        for page in ["```cpp\nfrom_notes();\n```\n", "```cpp\nfrom_unbuilt();\n```\n"]:
            with self.subTest(page=page):
                self.assert_refused(page, "is not quoted from the code of a file the examples compile or load")

    def test_blocks_quoted_from_comments_are_refused(self):
        cases = [("```cpp\nnever_compiled();\n```\n", "is not quoted"),
                 ("```cpp\n// commented_out();\n```\n", "holds no code, only comments"),
                 ("```lua\ndb:never_run()\n```\n", "is not quoted"),
                 ("```lua\n-- db:commented()\n```\n", "holds no code, only comments"),
                 ("```sql\nCREATE TABLE Hidden (id INTEGER);\n```\n", "is not quoted")]
        for page, why in cases:
            with self.subTest(page=page):
                self.assert_refused(page, why)

    def test_every_form_of_code_block_is_seen(self):
        for page in ["~~~cpp\nnot_in_any_example();\n~~~\n",
                     "   ```cpp\n   not_in_any_example();\n   ```\n",
                     "``` cpp\nnot_in_any_example();\n```\n",
                     "~~~~\nnot_in_any_example();\n~~~~\n"]:
            with self.subTest(page=page):
                self.assert_refused(page, "README.md:1:")
        self.assert_refused("Text.\n\n    not_in_any_example();\n",
                            "README.md:3: an indented code block cannot be checked")
        # Indented lines that continue a list item are text.
        self.assert_quoted("- an item\n\n    that goes on\n")
        self.assert_refused("```cpp\nrun_study();\n", "a code block is never closed")


if __name__ == "__main__":
    unittest.main()
