#!/usr/bin/python3
"""Turns the manual page's source (quillop.1.md, a small part of Markdown) into roff.

  # quillop(1) -- summary     the title line: NAME and the page's header
  ## SECTION                  .SH
  ### Subsection              .SS
  term line                   a term and its definition (.TP): the definition's
  : definition                lines start with ": " or follow it indented
  ```                         an example block, shown as typed (.nf)
  `text`, *text*              bold, italic
  a blank line                a new paragraph
  lines under ## SYNOPSIS     one line each

Usage: manpage.py SOURCE OUTPUT VERSION
"""

import re
import sys


def inline(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\*([^*\s][^*]*)\*", r"\\fI\1\\fR", text)
    return "\\&" + text if text.startswith((".", "'")) else text


def convert(lines, version):
    out = []
    title = re.match(r"# (\S+)\((\d)\) -- (.*)", lines[0])
    name, section, summary = title.groups()
    out += ['.TH %s %s "" "Quillop %s" "User Commands"' % (name.upper(), section, version),
            ".SH NAME", "%s \\- %s" % (name, inline(summary))]
    in_code = False
    heading = ""
    for i, line in enumerate(lines[1:], start=1):
        if heading == "SYNOPSIS" and line.strip() and not line.startswith("#"):
            out += [inline(line.strip()), ".br"]
            continue
        if line.startswith("```"):
            out += [".PP", ".RS 4", ".nf"] if not in_code else [".fi", ".RE"]
            in_code = not in_code
        elif in_code:
            out.append(inline(line) if line else "")
        elif line.startswith("### "):
            out += [".SS " + inline(line[4:])]
        elif line.startswith("## "):
            heading = line[3:]
            out += [".SH " + inline(heading)]
        elif not line.strip():
            if i + 1 < len(lines) and lines[i + 1].strip() and not lines[i + 1].startswith("#"):
                out.append(".PP")
        elif i + 1 < len(lines) and lines[i + 1].startswith(": "):
            # The term on a line of its own: a short one ("--json") would otherwise
            # run into its text.
            out += [".TP", inline(line), ".br"]
        elif line.startswith(": "):
            out.append(inline(line[2:]))
        else:
            out.append(inline(line.strip()))
    return "\n".join(out) + "\n"


def main():
    source, output, version = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    with open(output, "w", encoding="utf-8") as f:
        f.write(convert(lines, version))


if __name__ == "__main__":
    main()
