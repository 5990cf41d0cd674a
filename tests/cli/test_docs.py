#!/usr/bin/python3
"""The manual page and the shell completions against the tool's own --help: the
same commands, the same options for each, the same usage lines, so that the
three cannot drift apart. Also: the built page renders without a warning, the
README links every page of docs/, every relative link of the pages leads
somewhere, and their prose and tables are wrapped at WIDTH columns.

Run: QUILLOP=/path/to/quillop QUILLOP_MAN=/path/to/built/quillop.1 \\
     /usr/bin/python3 test_docs.py
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

QUILLOP = os.environ.get("QUILLOP", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging")
README = os.path.join(ROOT, "README.md")
DOCS = os.path.join(ROOT, "docs")
# Prose and table lines of the README and docs/ fit this many columns. Code blocks are
# exempt (commands and what they print are shown as they are), and so are lines that
# hold a web address, which cannot be broken.
WIDTH = 80
COMMANDS = ["join", "list", "check", "split"]
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_text(*args):
    return subprocess.run([QUILLOP] + list(args) + ["--help"], stdout=subprocess.PIPE,
                          check=True, timeout=30).stdout.decode()


def help_options(text):
    """The options a help text lists under "Options:"."""
    section = text.split("\nOptions:\n", 1)[1]
    specs = [re.match(r"^ +((?:-\w, )?--?[\w-]+)", line) for line in section.splitlines()]
    return {o for spec in specs if spec for o in OPTION.findall(spec.group(1))}


def usage(text):
    return text.splitlines()[0][len("Usage: "):]


def man_source():
    with open(os.path.join(PACKAGING, "quillop.1.md"), encoding="utf-8") as f:
        return f.read()


def plain(markup):
    return markup.replace("`", "").replace("*", "")


def man_sections(source):
    """Heading -> its lines, for ## and ### headings."""
    sections, current = {}, None
    for line in source.splitlines():
        if line.startswith("##"):
            current = line.lstrip("#").strip()
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def term_options(lines):
    """The options a man page section defines: its term lines (followed by ": ...")."""
    return {o for line, after in zip(lines, lines[1:] + [""]) if after.startswith(": ")
            for o in OPTION.findall(plain(line).split("=")[0])}


class ManualPage(unittest.TestCase):
    def test_same_commands_usage_and_options_as_the_help(self):
        sections = man_sections(man_source())
        synopsis = [plain(line) for line in sections["SYNOPSIS"] if line.strip()]
        headings = [h for h in sections if h.split(" ")[0] in COMMANDS]
        self.assertEqual([h.split(" ")[0] for h in headings], COMMANDS)
        for command, heading in zip(COMMANDS, headings):
            with self.subTest(command):
                text = help_text(command)
                self.assertEqual(heading, usage(text)[len("quillop "):])
                self.assertIn(usage(text), synopsis)
                # --help (and -h but where it means something else) is told once for all.
                common = {"--help"} | ({"-h"} if command != "list" else set())
                self.assertEqual(term_options(sections[heading]) | common, help_options(text))
        main = help_text()
        self.assertEqual(term_options(sections["OPTIONS"]), help_options(main))
        listed = main.split("\nCommands:\n")[1].split("\n\n")[0]
        self.assertEqual(re.findall(r"^  (\w+) ", listed, re.M), COMMANDS)

    def test_same_exit_statuses_as_the_help_and_the_command_line_page(self):
        def statuses(text):
            # 128 stands in "128 and the signal's number", no status of its own.
            return set(re.findall(r"(?<![\w.+-])(\d+)(?![\w.])", text)) - {"128"}

        main = help_text()
        from_help = statuses(main[main.index("\nExit status:"):])
        self.assertEqual(from_help, {"0", "1", "2", "130", "143", "129"})
        page = man_sections(man_source())["EXIT STATUS"]
        self.assertEqual(statuses(" ".join(line for line in page if not line.startswith(": "))),
                         from_help)
        with open(os.path.join(DOCS, "command-line.md"), encoding="utf-8") as f:
            page = f.read()
        # The list item, up to the next one.
        item = re.search(r"\n- Exit status:(.*?)\n(?:- |\n)", page, re.S)
        self.assertIsNotNone(item)
        self.assertEqual(statuses(item.group(1)), from_help)

    @unittest.skipUnless(shutil.which("groff"), "needs groff")
    def test_the_built_page_renders_without_warnings(self):
        page = os.environ.get("QUILLOP_MAN", "")
        self.assertTrue(os.path.isfile(page), "set QUILLOP_MAN to the built quillop.1")
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(page, encoding="utf-8") as f:
            roff = f.read()
        self.assertTrue(roff.startswith(".TH QUILLOP 1 "), roff[:40])
        for command in COMMANDS:
            self.assertIn(".SS %s " % command, roff)


class Rendering(unittest.TestCase):
    @unittest.skipUnless(shutil.which("groff"), "needs groff")
    def test_each_option_stands_on_its_own_line_and_no_markup_is_left(self):
        page = os.environ.get("QUILLOP_MAN", "")
        text = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", page], stdout=subprocess.PIPE,
                              check=True, timeout=30).stdout.decode()
        terms = [line.strip() for line in text.splitlines() if re.match(r"^ {7}-", line)]
        self.assertGreater(len(terms), 10, text)
        one = r"(-\w|--[\w-]+)( [A-Z]+|=[A-Z]+)?"
        for term in terms:
            self.assertRegex(term, r"^%s(, %s)*$" % (one, one))
        self.assertNotIn("`", text)  # a code span cut by a line break shows its backticks


def pages():
    return [README] + sorted(os.path.join(DOCS, n) for n in os.listdir(DOCS) if n.endswith(".md"))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def outside_code(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            yield number, line


def links(text):
    """The targets of the Markdown links and pictures outside code blocks."""
    return [target for _, line in outside_code(text)
            for target in re.findall(r"\]\(([^)\s]+)\)", line)]


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, a dash
    for each space."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


class Pages(unittest.TestCase):
    def test_the_readme_links_every_page_of_docs(self):
        linked = {os.path.normpath(os.path.join(ROOT, t.split("#")[0])) for t in links(read(README))}
        for page in pages()[1:]:
            with self.subTest(os.path.basename(page)):
                self.assertIn(page, linked)

    def test_every_relative_link_leads_somewhere(self):
        for page in pages():
            for target in links(read(page)):
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(page=os.path.relpath(page, ROOT), link=target):
                    path, _, fragment = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(path))
                    if fragment:
                        headings = [anchor(line.lstrip("#")) for _, line in outside_code(read(path))
                                    if line.startswith("#")]
                        self.assertIn(fragment, headings)

    def test_prose_and_tables_fit_the_width(self):
        for page in pages():
            with self.subTest(os.path.relpath(page, ROOT)):
                wide = ["%d: %s" % (n, line) for n, line in outside_code(read(page))
                        if len(line) > WIDTH and "://" not in line]
                self.assertEqual(wide, [], "lines wider than %d columns" % WIDTH)


class Completions(unittest.TestCase):
    def bash_complete(self, words):
        """What the bash completion offers for the last of words, with stand-ins for
        the two bash-completion helpers it uses."""
        script = """
_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
                     words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
_filedir() { COMPREPLY=(FILES); }
source "$1"
COMP_WORDS=("${@:2}"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_quillop
printf '%s\\n' "${COMPREPLY[@]}"
"""
        result = subprocess.run(["bash", "-c", script, "bash",
                                 os.path.join(PACKAGING, "completions", "quillop.bash")] + words,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                                timeout=30)
        self.assertEqual(result.stderr, b"")
        return set(result.stdout.decode().split())

    def test_bash_offers_exactly_each_commands_options(self):
        self.assertEqual(self.bash_complete(["quillop", ""]) & set(COMMANDS), set(COMMANDS))
        self.assertEqual(self.bash_complete(["quillop", "-"]), help_options(help_text()))
        for command in COMMANDS:
            with self.subTest(command):
                self.assertEqual(self.bash_complete(["quillop", command, "-"]),
                                 help_options(help_text(command)))
                self.assertEqual(self.bash_complete(["quillop", command, "x"]), {"FILES"})

    def test_fish_knows_each_commands_options(self):
        with open(os.path.join(PACKAGING, "completions", "quillop.fish")) as f:
            lines = [line for line in f if line.startswith("complete ")]
        for command in COMMANDS:
            with self.subTest(command):
                found = set()
                for line in lines:
                    condition = re.search(r'-n "__fish_seen_subcommand_from ([^"]*)"', line)
                    if condition and command in condition.group(1).split():
                        found |= {"-" + s for s in re.findall(r" -s (\w)", line)}
                        found |= {"--" + s for s in re.findall(r" -l ([\w-]+)", line)}
                self.assertEqual(found, help_options(help_text(command)))


if __name__ == "__main__":
    if not QUILLOP or not os.access(QUILLOP, os.X_OK):
        sys.exit("set QUILLOP to the quillop program")
    unittest.main(verbosity=2)
