#!/usr/bin/python3
"""The order of the join's file operations, read from a system-call trace.

Runs `quillop join` under strace (-f: full buffers are written by a thread of their
own) for new joins, extensions and refused extensions, and checks the trace:
  - every file the join creates is created without a name (O_TMPFILE) or
    exclusively (O_CREAT|O_EXCL) in the
    destination's folder, but for the lock file in the user's lock folder, and
    none is left behind, the lock file included;
  - when an existing destination is replaced, the temporary file is flushed
    (fsync/fdatasync) after its last write and before the rename, and the folder
    is flushed after the rename;
  - the destination is never unlinked, moved away, truncated, written or opened
    for writing.
Then feeds the checker doctored traces, each of which must be flagged, so that a
count of 0 means something.

Run: QUILLOP=/path/to/quillop /usr/bin/python3 syscall_order.py
"""

import collections
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemlib as sl  # noqa: E402

TRACED = ("open,openat,?openat2,creat,rename,renameat,renameat2,unlink,unlinkat,truncate,"
          "?truncate64,ftruncate,?ftruncate64,fsync,fdatasync,sync_file_range,write,pwrite64,"
          "writev,pwritev,pwritev2,copy_file_range,sendfile,splice,fallocate,close,link,linkat")
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "fallocate"}
SYNCS = {"fsync", "fdatasync"}
# The destination lock's file: in the user's lock folder, removed by the join as it ends.
LOCK_FILE = re.compile(r"^/tmp/quillop-\d+/[0-9a-f]+-[0-9a-f]+-[0-9a-f]{16}\.lock$")
WRITE_FLAGS = {"O_WRONLY", "O_RDWR", "O_TRUNC", "O_CREAT", "O_APPEND"}

# ---------------------------------------------------------------------------
# Reading strace's output (-f -y -o FILE)

Call = collections.namedtuple("Call", "pid name args result start end")

LINE = re.compile(r"^(\d+)\s+(.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")


def split_call(text):
    """'name(a, "b, c", d<p>) = r' -> ('name', ['a', '"b, c"', 'd<p>'], 'r').
    Commas and parentheses inside strings, <...> paths and brackets do not split."""
    open_paren = text.index("(")
    name = text[:open_paren]
    args, depth, current, i = [], 0, "", open_paren + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            current += text[i:j + 1]
            i = j + 1
            continue
        if c == "<" and current and not current.endswith(" "):
            j = text.index(">", i)  # an fd's path, as -y shows it
            current += text[i:j + 1]
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        if c == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    if current.strip():
        args.append(current.strip())
    rest = text[i + 1:].strip()
    result = rest[1:].strip() if rest.startswith("=") else rest
    return name, args, result


ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f", '"': '"', "\\": "\\"}


def string_value(arg):
    """The text of a quoted string argument, escapes undone."""
    arg = arg.rstrip(".")  # a cut-off string ends with "..."
    assert arg.startswith('"') and arg.endswith('"'), arg
    body, out, i = arg[1:-1], bytearray(), 0
    while i < len(body):
        if body[i] != "\\":
            out += body[i].encode()
            i += 1
        elif body[i + 1] == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif body[i + 1] in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
        else:
            out += ESCAPES.get(body[i + 1], body[i + 1]).encode()
            i += 2
    return out.decode(errors="surrogateescape")


def fd_path(arg):
    """'3</a/b>' or 'AT_FDCWD</a>' -> '/a/b'; None when no path is shown. A file
    without a name (O_TMPFILE) shows as '3</a/#1234>(deleted)': '/a/#1234'."""
    m = re.match(r"^[^<]*<(.*?)>(\(deleted\))?$", arg)
    return m.group(1) if m else None


def parse_trace(text):
    """The calls in completion order; start and end are line numbers, so that a call
    split by another thread's (<unfinished ...> ... <... resumed>) keeps its start."""
    pending, calls = {}, []
    for number, line in enumerate(text.splitlines()):
        m = LINE.match(line)
        if not m:
            continue
        pid, body = int(m.group(1)), m.group(2)
        if body.startswith(("+++", "---")):
            continue
        if body.endswith("<unfinished ...>"):
            pending[pid] = (body[: -len("<unfinished ...>")].rstrip(), number)
            continue
        start = number
        r = RESUMED.match(body)
        if r:
            head, start = pending.pop(pid)
            body = head + r.group(2)
        name, args, result = split_call(body)
        calls.append(Call(pid, name, args, result, start, number))
    # Calls cut off by the end of the process: they started, never returned.
    for pid, (head, start) in pending.items():
        name, args, _ = split_call(head + ")")
        calls.append(Call(pid, name, args, "?", start, len(text.splitlines())))
    return calls


def succeeded(call):
    return not call.result.startswith(("-1", "?"))


# ---------------------------------------------------------------------------
# The rules


def resolve(folder, name):
    return os.path.normpath(name if name.startswith("/") else os.path.join(folder, name))


def opened(call, cwd):
    """(path, flags) of an open call."""
    if call.name == "creat":
        return resolve(cwd, string_value(call.args[0])), {"O_CREAT", "O_WRONLY", "O_TRUNC"}
    if call.name == "open":
        path, flags = resolve(cwd, string_value(call.args[0])), call.args[1]
    else:  # openat, openat2
        path = resolve(fd_path(call.args[0]) or cwd, string_value(call.args[1]))
        flags = call.args[2]
    shown = fd_path(call.result) if succeeded(call) else None
    return shown or path, set(re.findall(r"O_[A-Z]+", flags))


def two_paths(call, cwd):
    """(from, to) of a rename or link call."""
    if call.name in ("rename", "link"):
        return resolve(cwd, string_value(call.args[0])), resolve(cwd, string_value(call.args[1]))
    return (resolve(fd_path(call.args[0]) or cwd, string_value(call.args[1])),
            resolve(fd_path(call.args[2]) or cwd, string_value(call.args[3])))


def check_trace(text, dest, cwd, replaced, published):
    """Violations of the rules in one trace, as a Counter of rule names.
    dest: the destination's real path; replaced: it existed before the run;
    published: the run must put a new file in its place (False for a refusal)."""
    dest = os.path.normpath(dest)
    folder = os.path.dirname(dest)
    calls = parse_trace(text)
    bad = collections.Counter()
    created = {}  # path -> the call that created it, exclusively or not
    removed = set()
    unnamed = {}  # descriptor -> the path strace shows for a file made without a name
    aliases = {}  # the name given to an unnamed file -> its unnamed path
    publications = []  # (call, source path)

    for call in calls:
        if call.name in ("open", "openat", "openat2", "creat"):
            path, flags = opened(call, cwd)
            if path == dest and flags & WRITE_FLAGS:
                bad["destination opened for writing"] += 1
            if "O_CREAT" in flags and LOCK_FILE.match(path):
                # The destination's lock: the user's own lock folder, opened by
                # every join of that destination alike, so not exclusively.
                if succeeded(call):
                    created[path] = call
            elif "O_TMPFILE" in flags:
                # Made without a name: it goes with the process unless linked.
                if os.path.dirname(path) != folder:
                    bad["file created outside the destination's folder"] += 1
                if succeeded(call):
                    unnamed[call.result.split("<")[0]] = path
                    created[path] = call
                    removed.add(path)
            elif "O_CREAT" in flags:
                if "O_EXCL" not in flags:
                    bad["file created without O_EXCL"] += 1
                if os.path.dirname(path) != folder:
                    bad["file created outside the destination's folder"] += 1
                if succeeded(call):
                    created[path] = call
        elif call.name in ("unlink", "unlinkat"):
            path = resolve(cwd if call.name == "unlink" else fd_path(call.args[0]) or cwd,
                           string_value(call.args[0 if call.name == "unlink" else 1]))
            if path == dest:
                bad["destination unlinked"] += 1
            elif succeeded(call):
                removed.add(path)
        elif call.name in ("truncate", "truncate64"):
            if resolve(cwd, string_value(call.args[0])) == dest:
                bad["destination truncated"] += 1
        elif call.name in ("ftruncate", "ftruncate64"):
            if fd_path(call.args[0]) == dest:
                bad["destination truncated"] += 1
        elif call.name in WRITES | {"copy_file_range", "sendfile", "splice"}:
            target = call.args[2] if call.name in ("copy_file_range", "splice") else call.args[0]
            if fd_path(target) == dest:
                bad["destination written"] += 1
        elif call.name in ("rename", "renameat", "renameat2", "link", "linkat"):
            source, target = two_paths(call, cwd)
            if source.startswith("/proc/self/fd/"):
                source = unnamed.get(source.rsplit("/", 1)[1], source)
            elif call.name == "linkat" and "AT_EMPTY_PATH" in call.args[-1]:
                source = fd_path(call.args[0]) or source
            if source in unnamed.values() and succeeded(call) and target != dest:
                created[target] = created[source]
                aliases[target] = source
            if source == dest:
                bad["destination moved away"] += 1
            if target == dest and succeeded(call):
                publications.append((call, source))
            if call.name.startswith("rename") and succeeded(call):
                removed.add(source)

    if published and len(publications) != 1:
        bad["not exactly one new file put in place"] += 1
    if not published and publications:
        bad["destination replaced by a refused join"] += 1
    for call, source in publications:
        made = created.get(source)
        if made is None:
            bad["put in place a file this run did not create"] += 1
            continue
        if not replaced:
            continue
        # The temporary file reaches the disk after its last write, before its rename.
        names = {source, aliases.get(source)}
        last_write = max((c.end for c in calls if c.name in WRITES and
                          fd_path(c.args[0]) in names), default=made.end)
        if not any(c.name in SYNCS and fd_path(c.args[0]) in names and succeeded(c) and
                   c.start > last_write and c.end < call.start for c in calls):
            bad["temporary file not flushed between its last write and the rename"] += 1
        # Then the folder, so that the rename itself survives a power loss.
        if not any(c.name in SYNCS and fd_path(c.args[0]) == folder and succeeded(c) and
                   c.start > call.end for c in calls):
            bad["folder not flushed after the rename"] += 1
    left = [p for p in created if p not in removed]
    if left:
        bad["created file left behind"] += len(left)
    return bad


# ---------------------------------------------------------------------------
# The runs


def traced_join(work, cwd, dest, sources, env=None):
    """Runs the join under strace; returns (exit status, trace text)."""
    trace = os.path.join(work, "trace.txt")
    result = subprocess.run(["strace", "-f", "-y", "-qq", "-s", "0", "-o", trace,
                             "-e", "trace=" + TRACED, sl.QUILLOP, "join", "-q", "--no-warnings",
                             dest] + sources,
                            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=300, env=env)
    text = sl.read(trace).decode(errors="surrogateescape")
    os.remove(trace)
    return result.returncode, text


def damage_crc(path):
    """Flips one bit of the audio: the stored CRC no longer matches."""
    with open(path, "r+b") as f:
        f.seek(-100, os.SEEK_END)
        byte = f.read(1)
        f.seek(-100, os.SEEK_END)
        f.write(bytes([byte[0] ^ 1]))


def scenarios(report, work):
    """Each run's trace and what it must show; also checks exit codes and contents."""
    src = os.path.join(work, "src")
    os.mkdir(src)
    sources = []
    for k, size in enumerate((3 << 20, 200 * 1024, (5 << 20) + 17)):
        sources.append(os.path.join(src, "s%d.mp3" % k))
        sl.random_file(sources[-1], size)
    sub = os.path.join(work, "sub", "dir")
    os.makedirs(sub)
    traces = []

    def run(label, cwd, dest_arg, srcs, replaced, published, env=None):
        dest = os.path.join(os.path.realpath(cwd), dest_arg)
        before = sl.read(dest) if replaced else None
        if replaced:
            os.chmod(dest, 0o600)  # a private file must stay private
        code, text = traced_join(work, cwd, dest_arg, srcs, env)
        report.expect(code == (0 if published else 1), "%s: exit status %d" % (label, code))
        if published:
            report.expect(sl.check_intact(dest), "%s: the result fails check" % label)
        if replaced:
            mode = os.stat(dest).st_mode & 0o7777
            report.expect(mode == 0o600, "%s: permissions 0600 became %04o" % (label, mode))
        elif replaced:
            report.expect(sl.read(dest) == before, "%s: the refused join changed it" % label)
        report.expect(not sl.temp_leftovers(os.path.dirname(dest)),
                      "%s: temporary file left" % label)
        traces.append((label, text, dest, os.path.realpath(cwd), replaced, published))

    run("new join, destination in the current folder", work, "out.mp3", sources[:1], False, True)
    run("new join, destination in a subfolder", work, "sub/dir/out.mp3", sources[:2], False,
        True)
    run("extension, relative destination", work, "out.mp3", sources[1:], True, True)
    run("extension, absolute destination", src, os.path.join(sub, "out.mp3"), sources[2:], True,
        True)
    # Where the file system makes no unnamed file: a named one, created exclusively.
    run("extension, named temporary file", work, "out.mp3", sources[:1], True, True,
        dict(os.environ, QUILLOP_NAMED_TEMPORARIES="1"))
    shutil.copy(os.path.join(work, "out.mp3"), os.path.join(work, "damaged.mp3"))
    damage_crc(os.path.join(work, "damaged.mp3"))
    run("refused extension: damaged CRC", work, "damaged.mp3", sources[:1], True, False)
    sl.random_file(os.path.join(sub, "plain.mp3"), 4096)
    run("refused extension: not a wrapped file", work, "sub/dir/plain.mp3", sources[:1], True,
        False)
    if sl.LONG:
        # Sources around the write buffer's size (1 MiB), and one file extended again
        # and again, each step a trace of its own.
        for size in (0, 1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (2 << 20) - 460, 7 << 20):
            path = os.path.join(src, "size%d.mp3" % size)
            sl.random_file(path, size)
            if os.path.exists(os.path.join(sub, "size.mp3")):
                os.remove(os.path.join(sub, "size.mp3"))
            run("new join of %d bytes" % size, sub, "size.mp3", [path], False, True)
            run("extension by %d bytes" % size, work, "sub/dir/size.mp3", [path], True, True)
        for step in range(20):
            run("extension %d of a series" % (step + 1), work, "out.mp3",
                [sources[step % len(sources)]], True, True)
    return traces


# ---------------------------------------------------------------------------
# Doctored traces: each must be flagged


def doctored(text, dest):
    """(description, expected rule, trace) for faults planted in an extension's trace."""
    lines = text.splitlines()
    folder = os.path.dirname(dest)
    create = next(i for i, l in enumerate(lines) if "O_CREAT|O_EXCL" in l)
    temp = fd_path(lines[create].rsplit("=", 1)[1].strip())
    pid = lines[create].split()[0]
    syncs = [i for i, l in enumerate(lines) if re.search(r"\bf(data)?sync\(", l)]
    temp_sync = next(i for i in syncs if "<%s>" % temp in lines[i])
    folder_sync = next(i for i in syncs if "<%s>" % folder in lines[i])
    write = next(l for l in lines if re.search(r"\b(p?write(64)?)\(\d+<%s>" % re.escape(temp), l))

    def without(i):
        return "\n".join(lines[:i] + lines[i + 1:])

    def with_line(i, line):
        return "\n".join(lines[:i] + [line] + lines[i:])

    moved = lines[create].replace(folder + "/", "/var/tmp/")
    yield ("temporary file never flushed", "temporary file not flushed between its last "
           "write and the rename", without(temp_sync))
    yield ("a write after the flush", "temporary file not flushed between its last write "
           "and the rename", with_line(temp_sync + 1, write))
    # The write-behind thread's write still in progress when the flush starts.
    yield ("a write finishing after the flush started", "temporary file not flushed between "
           "its last write and the rename",
           "\n".join(lines[:temp_sync] +
                     ['99999 write(3<%s>, ""..., 1048576 <unfinished ...>' % temp,
                      lines[temp_sync], "99999 <... write resumed>) = 1048576"] +
                     lines[temp_sync + 1:]))
    yield ("folder never flushed", "folder not flushed after the rename", without(folder_sync))
    yield ("created without O_EXCL", "file created without O_EXCL",
           "\n".join(lines[:create] + [lines[create].replace("O_CREAT|O_EXCL", "O_CREAT")] +
                     lines[create + 1:]))
    yield ("created in another folder", "file created outside the destination's folder",
           "\n".join(lines[:create] + [moved] + lines[create + 1:]))
    yield ("destination opened with O_TRUNC", "destination opened for writing",
           with_line(create, '%s openat(AT_FDCWD<%s>, "%s", O_WRONLY|O_CREAT|O_TRUNC, 0666) '
                     '= 7<%s>' % (pid, folder, dest, dest)))
    yield ("destination unlinked before the rename", "destination unlinked",
           with_line(create, '%s unlink("%s") = 0' % (pid, dest)))
    yield ("destination truncated", "destination truncated",
           with_line(create, "%s ftruncate(4<%s>, 0) = 0" % (pid, dest)))
    yield ("temporary file left", "created file left behind",
           with_line(create, '%s openat(AT_FDCWD<%s>, "x.mp3", O_RDWR|O_CREAT|O_EXCL, 0666) '
                     '= 8<%s/x.mp3>' % (pid, folder, folder)))


def main():
    sl.require_program()
    sl.require_tool("strace")
    report = sl.Report("Order of file operations (strace)")
    work = sl.scratch("quillop-order-")
    try:
        traces = scenarios(report, work)
        total = collections.Counter()
        for label, text, dest, cwd, replaced, published in traces:
            bad = check_trace(text, dest, cwd, replaced, published)
            calls = parse_trace(text)
            threads = len({c.pid for c in calls
                           if c.name in WRITES and (fd_path(c.args[0]) or "").startswith("/")})
            report.figure("%-45s %3d calls, %d thread(s) writing files, %d violation(s)"
                          % (label, len(calls), threads, sum(bad.values())))
            for rule, count in sorted(bad.items()):
                report.expect(False, "%s: %s (%d)" % (label, rule, count))
            total += bad
        report.figure("violations in %d traces: %d" % (len(traces), sum(total.values())))

        label, text, dest, cwd, replaced, published = traces[4]  # the named temporary file
        flagged = 0
        cases = list(doctored(text, dest))
        for description, rule, fake in cases:
            found = check_trace(fake, dest, cwd, replaced, published)
            if report.expect(found[rule] > 0, "doctored trace not flagged: %s" % description):
                flagged += 1
        report.figure("doctored traces flagged: %d of %d" % (flagged, len(cases)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report.finish()


if __name__ == "__main__":
    main()
