#!/usr/bin/python3
"""Progress on a terminal and Ctrl-C: the program runs on a pseudo-terminal and
what it draws is replayed through small terminal models.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 test_terminal.py [TestClass ...]
"""

import os
import re
import signal

# setUpModule and tearDownModule make the MP3 sources, once per file.
from e2e import (BigSources, Case, PtyRun, main, read, run, setUpModule,  # noqa: F401
                 tearDownModule, temp_leftovers)


class TerminalModel:
    """Just enough of a terminal to see what stays on it: printable text, CR, LF, erase
    to the end of the line or screen, cursor up. The kinds below differ in where the
    text goes."""

    pending = ""  # an escape sequence cut off by the end of a read

    def feed(self, data):
        text = self.pending + data.decode("utf-8", "replace")
        self.pending = ""
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[(\d*)([A-Za-z])", text[i:])
                if m is None:
                    self.pending = text[i:]
                    break
                self._escape(m.group(2), int(m.group(1) or 1))
                i += m.end()
                continue
            if c == "\r":
                self._return()
            elif c == "\n":
                self._newline()
            else:
                self._put(c)
            i += 1
        return self


class Screen(TerminalModel):
    """Just enough of a terminal to see what stays on it: printable text, CR, LF, erase
    to the end of the line or screen, cursor up. Like tmux and VTE it rewraps its lines
    when resized, so each line is kept whole and shown over as many rows as it needs."""

    def __init__(self, columns):
        self.columns = columns
        self.lines = [""]
        self.line = 0  # the cursor: a line and an offset in it
        self.pos = 0
        self.at_edge = False  # the last column was just written: the cursor is still there

    def _return(self):
        self.pos -= self.columns if self.at_edge else self.pos % self.columns
        self.at_edge = False

    def _newline(self):
        self.line += 1
        if self.line == len(self.lines):
            self.lines.append("")
        self.at_edge = False

    def _put(self, c):
        line = self.lines[self.line].ljust(self.pos)
        self.lines[self.line] = line[:self.pos] + c + line[self.pos + 1:]
        self.pos += 1
        self.at_edge = self.pos % self.columns == 0

    def _escape(self, command, count):
        self.at_edge = False
        line = self.lines[self.line]
        if command == "K":  # to the end of the cursor's row
            row_end = self.pos - self.pos % self.columns + self.columns
            rest = line[row_end:]
            self.lines[self.line] = line[:self.pos] + (" " * (row_end - self.pos) + rest
                                                       if rest else "")
        elif command == "J":
            self.lines[self.line] = line[:self.pos]
            del self.lines[self.line + 1:]
        elif command == "A":
            for _ in range(count):
                if self.pos >= self.columns:
                    self.pos -= self.columns
                elif self.line > 0:
                    self.line -= 1
                    above = self.lines[self.line]
                    self.pos += len(above) - len(above) % self.columns

    def resize(self, columns):
        self.columns = columns

    def rows(self):
        """The rows that show something, as the screen shows them now."""
        shown = []
        for line in self.lines:
            shown += [line[i:i + self.columns] for i in range(0, max(len(line), 1), self.columns)]
        return [row.rstrip() for row in shown if row.strip()]


class Grid(TerminalModel):
    """A terminal that does not rewrap (xterm, the Linux console): fixed rows that a
    narrowing cuts, the cursor kept on its row."""

    def __init__(self, columns, rows=()):
        self.columns = columns
        self.cells = [list(r) for r in rows] + [[]]
        self.row, self.col, self.wrap_next = len(self.cells) - 1, 0, False

    def _return(self):
        self.col, self.wrap_next = 0, False

    def _newline(self):
        self.row += 1
        if self.row == len(self.cells):
            self.cells.append([])

    def _put(self, c):
        if self.wrap_next:
            self._newline()
            self.col, self.wrap_next = 0, False
        row = self.cells[self.row]
        row.extend(" " * (self.col + 1 - len(row)))
        row[self.col] = c
        if self.col == self.columns - 1:
            self.wrap_next = True
        else:
            self.col += 1

    def _escape(self, command, count):
        if command in "KJ":
            del self.cells[self.row][self.col:]
        if command == "J":
            del self.cells[self.row + 1:]
        elif command == "A":
            self.row = max(0, self.row - count)
        self.wrap_next = False

    def resize(self, columns):
        self.columns = columns
        for row in self.cells:
            del row[columns:]
        self.col, self.wrap_next = min(self.col, columns - 1), False

    def rows(self):
        return ["".join(r).rstrip() for r in self.cells if "".join(r).strip()]

# ---------------------------------------------------------------------------
# Progress on a terminal, and Ctrl-C


class Progress(Case):
    def test_progress_only_on_a_terminal_and_not_with_q(self):
        run_ = PtyRun(["join", "out.mp3", "src/a.mp3", "src/b.mp3"], cwd=self.work)
        code, stdout, screen = run_.finish()
        self.assertEqual(code, 0)
        self.assertIn(b"joining", screen)
        self.assertIn(b"100%", screen)
        self.assertRegex(screen, rb"\d+\.\d KiB / \d+\.\d KiB")
        self.assertTrue(screen.endswith(b"\r\x1b[J\r"), screen)  # the line is cleared
        self.assertRegex(stdout, rb"^out\.mp3: 2 entries \(2 added\), file size [\d,]+ bytes\n$")
        self.assertEqual(Screen(80).feed(screen).rows(), [])

        for args in (["check", "-q", "out.mp3"], ["join", "-q", "out.mp3", "src/c.mp3"],
                     ["split", "-q", "-d", "q", "out.mp3"], ["list", "-q", "out.mp3"]):
            with self.subTest(args):
                code, stdout, screen = PtyRun(args, cwd=self.work).finish()
                self.assertEqual((code, stdout, screen), (0, b"", b""))

        # Not a terminal: nothing on standard error.
        self.assertRun(run(["split", "-d", "p", "out.mp3"], cwd=self.work), 0, stderr="")

class Interrupt(BigSources):
    def interrupt(self, args, wait_text):
        run_ = PtyRun(args, cwd=self.work)
        self.assertTrue(run_.wait_for(wait_text), run_.seen)
        run_.proc.send_signal(signal.SIGINT)
        return run_.finish()

    def test_sigint_during_a_new_join(self):
        code, stdout, screen = self.interrupt(["join", "out.mp3", "big1.mp3", "big2.mp3"],
                                              b"joining")
        self.assertEqual(code, 130, screen)
        self.assertIn(b"quillop: cancelled: out.mp3\r\n", screen)  # a terminal ends lines with \r\n
        self.assertFalse(os.path.exists(self.path("out.mp3")))
        self.assertEqual(temp_leftovers(self.work), [])

    def test_sigint_while_extending(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        before = read(self.path("out.mp3"))
        code, _, screen = self.interrupt(["join", "out.mp3", "big1.mp3", "big2.mp3"],
                                         b"joining")
        self.assertEqual(code, 130, screen)
        self.assertEqual(read(self.path("out.mp3")), before)
        self.assertEqual(temp_leftovers(self.work), [])

    def test_sigint_during_split_leaves_no_partial_file(self):
        self.assertRun(run(["join", "-q", "out.mp3", "src/a.mp3", "big1.mp3", "big2.mp3"],
                           cwd=self.work), 0)
        os.mkdir(self.path("p"))
        code, stdout, screen = self.interrupt(["split", "-d", "p", "out.mp3"], b"writing")
        self.assertEqual(code, 130, screen)
        self.assertIn(b"quillop: cancelled: out.mp3\r\n", screen)  # a terminal ends lines with \r\n
        # Whatever was finished is whole; nothing else is there.
        finished = stdout.decode().splitlines()
        self.assertEqual(sorted("p/" + n for n in os.listdir(self.path("p"))), sorted(finished))
        for line in finished:
            self.assertEqual(os.path.getsize(self.path(line)),
                             {"p/a.mp3": os.path.getsize(self.source("a.mp3")),
                              "p/big1.mp3": self.BIG}[line])


class Terminal(BigSources):
    def test_narrowed_mid_join_the_line_follows_and_leaves_nothing_behind(self):
        run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work, columns=100)
        self.assertTrue(run_.wait_for(b"joining"), run_.seen)
        run_.proc.send_signal(signal.SIGSTOP)  # holds the join while the terminal narrows
        run_.wait_for(b"\x1b[K", timeout=1)
        wide = run_.seen
        screen = Screen(100).feed(wide)
        self.assertEqual(len(screen.rows()), 1, screen.rows())
        self.assertIn("[", screen.rows()[0])  # room for the bar
        run_.resize(40)  # a rewrapping terminal now shows the line over three rows
        run_.proc.send_signal(signal.SIGCONT)
        code, stdout, seen = run_.finish()
        self.assertEqual(code, 0, seen)
        # Replayed draw by draw: never more than one row with anything on it.
        screen.resize(40)
        narrow_lines = []
        for draw in re.split(rb"(?=\r)", seen[len(wide):])[1:]:
            screen.feed(draw)
            self.assertLessEqual(len(screen.rows()), 1, (draw, screen.rows()))
            if screen.rows():
                narrow_lines.append(screen.rows()[0])
        self.assertEqual(screen.rows(), [])
        self.assertTrue(narrow_lines, seen)
        for line in narrow_lines:  # no bar, no rate, yet percentage and time left
            self.assertRegex(line, r"^joining +\d+% +((\d+:)?\d+:\d\d left|--:-- left|finishing)$")
            self.assertLessEqual(len(line), 38)
        self.assertRegex(stdout, rb"^out\.mp3: 2 entries \(2 added\), file size [\d,]+ bytes\n$")

    def test_narrowed_on_a_terminal_that_does_not_rewrap_only_its_own_line_goes(self):
        above = ["a line another program wrote", "and the shell's prompt"]
        run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work, columns=100)
        self.assertTrue(run_.wait_for(b"joining"), run_.seen)
        run_.proc.send_signal(signal.SIGSTOP)
        run_.wait_for(b"\r\x1b[J\r", timeout=1)
        wide = run_.seen
        grid = Grid(100, above).feed(wide)
        self.assertEqual(len(grid.rows()), 3, grid.rows())
        run_.resize(40)  # this terminal cuts the line at 40 columns, the cursor stays on it
        grid.resize(40)
        run_.proc.send_signal(signal.SIGCONT)
        code, _, seen = run_.finish()
        self.assertEqual(code, 0, seen)
        for draw in re.split(rb"(?=\r)", seen[len(wide):])[1:]:
            grid.feed(draw)
            self.assertEqual(grid.rows()[:2], above, draw)
            self.assertLessEqual(len(grid.rows()), 3, (draw, grid.rows()))
        self.assertEqual(grid.rows(), above)

    def test_the_bar_keeps_its_width_and_an_extension_ends_finishing(self):
        self.assertRun(run(["join", "out.mp3", "src/a.mp3"], cwd=self.work), 0)
        code, _, seen = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work).finish()
        self.assertEqual(code, 0, seen)
        lines = [draw.split(b"\x1b")[0] for draw in seen.split(b"\r") if b"joining" in draw]
        self.assertGreater(len(lines), 1, seen)
        self.assertEqual({(len(line), line.index(b"]")) for line in lines},
                         {(len(lines[0]), lines[0].index(b"]"))}, lines)
        self.assertRegex(lines[-1], rb"^joining  100% \[#+\] +400\.\d MiB / 400\.\d MiB +"
                                    rb"(--|[\d.]+ (B|[KMG]iB))/s +finishing$")

    def test_check_of_several_files_names_each(self):
        self.assertRun(run(["join", "-q", "one.mp3", "big1.mp3"], cwd=self.work), 0)
        self.assertRun(run(["join", "-q", "two.mp3", "src/a.mp3"], cwd=self.work), 0)
        code, _, seen = PtyRun(["check", "one.mp3", "two.mp3"], cwd=self.work).finish()
        self.assertEqual(code, 0, seen)
        self.assertRegex(seen, rb"checking +\d+% .* left  1 of 2: one\.mp3\x1b")
        self.assertRegex(seen, rb"checking +\d+% .*  2 of 2: two\.mp3\x1b")
        self.assertEqual(Screen(80).feed(seen).rows(), [])

    def test_a_typed_ctrl_c_leaves_only_the_message(self):
        for columns in (80, 30):
            with self.subTest(columns=columns):
                run_ = PtyRun(["join", "out.mp3", "big1.mp3", "big2.mp3"], cwd=self.work,
                              columns=columns)
                self.assertTrue(run_.wait_for(b"joining"), run_.seen)
                os.write(run_.master, b"\x03")  # the terminal echoes ^C and interrupts
                code, _, seen = run_.finish()
                self.assertEqual(code, 130, seen)
                self.assertIn(b"^C", seen)
                self.assertEqual(Screen(columns).feed(seen).rows(),
                                 ["quillop: cancelled: out.mp3"])
                self.assertEqual(temp_leftovers(self.work), [])


if __name__ == "__main__":
    main()
