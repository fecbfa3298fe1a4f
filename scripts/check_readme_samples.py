#!/usr/bin/env python3
"""Checks that every sample of boardsim's output in a Markdown file is what boardsim prints now.

A sample is an indented block (four spaces) right after a marker line, blank lines between allowed:

    <!-- sample: ARGS -->           the block is on stdout of `boardsim FIRMWARE_ELF ARGS`
    <!-- sample stderr: ARGS -->    ... on its stderr
    <!-- sample both: ARGS -->      ... on stdout and stderr through one pipe, in the order written

The run's output must contain the block's lines in order and consecutive; a line `...` in the block
stands for any number of lines. Trailing blanks are ignored on both sides. ARGS are split as a shell
would, and the runs start in the Markdown file's folder, so relative paths are the repository's.

A file shown whole (a script or CI job that tests run as it is) is an indented or fenced block after

    <!-- include: PATH -->              the block is PATH's text, line for line (PATH relative to the file)

Usage: check_readme_samples.py BOARDSIM FIRMWARE_ELF [FILE.md] (default: the repository's README.md).
Exit 1 with a diff for each stale sample or included file (or a run that does not end); 2 on bad
usage, a marker without a block, or a file with no samples.
"""
import difflib
import os
import re
import shlex
import subprocess
import sys

MARKER = re.compile(r'^<!-- sample(?: (stderr|both))?: (.+?) -->\s*$')
INCLUDE = re.compile(r'^<!-- include: (.+?) -->\s*$')
FENCE = '```'
INDENT = '    '
GAP = '...'
TIMEOUT_S = 120


def refuse(message):
    print('check_readme_samples: ' + message, file=sys.stderr)
    sys.exit(2)


def find_samples(path):
    """[(line number of the marker, stream, args, [expected lines])], or exits 2 naming the marker."""
    lines = open(path, encoding='utf-8').read().splitlines()
    samples = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        block = []
        while j < len(lines) and (lines[j].startswith(INDENT) or not lines[j].strip()):
            block.append(lines[j][len(INDENT):].rstrip())
            j += 1
        while block and not block[-1]:
            block.pop()
        if not block:
            refuse('%s:%d: sample marker without an indented block after it' % (path, i + 1))
        samples.append((i + 1, m.group(1) or 'stdout', shlex.split(m.group(2)), block))
    return samples


def find_includes(path):
    """[(line number of the marker, the file named, [the block's lines])], or exits 2 naming the marker."""
    lines = open(path, encoding='utf-8').read().splitlines()
    includes = []
    for i, line in enumerate(lines):
        m = INCLUDE.match(line)
        if not m:
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        block = []
        if j < len(lines) and lines[j].startswith(FENCE):
            j += 1
            while j < len(lines) and not lines[j].startswith(FENCE):
                block.append(lines[j].rstrip())
                j += 1
        else:
            while j < len(lines) and (lines[j].startswith(INDENT) or not lines[j].strip()):
                block.append(lines[j][len(INDENT):].rstrip())
                j += 1
            while block and not block[-1]:
                block.pop()
        if not block:
            refuse('%s:%d: include marker without a block after it' % (path, i + 1))
        includes.append((i + 1, m.group(1), block))
    return includes


def stale_include(md_path, name, block):
    """None when the block is the file's text; else a diff (or why the file cannot be read)."""
    target = os.path.join(os.path.dirname(os.path.abspath(md_path)), name)
    try:
        text = [l.rstrip() for l in open(target, encoding='utf-8').read().splitlines()]
    except OSError as e:
        return ['  cannot read %s: %s' % (target, e.strerror)]
    if text == block:
        return None
    return list(difflib.unified_diff(block, text, 'README', name, lineterm=''))


def segments(block):
    """The block cut at its `...` lines: each piece must appear consecutively, in order."""
    pieces, piece = [], []
    for line in block:
        if line.strip() == GAP:
            pieces.append(piece)
            piece = []
        else:
            piece.append(line)
    pieces.append(piece)
    return [p for p in pieces if p]


def run(boardsim, elf, args, stream, cwd):
    """The run's lines on the stream, or None with a message when it does not end."""
    err = subprocess.STDOUT if stream == 'both' else subprocess.PIPE
    try:
        p = subprocess.run([boardsim, elf] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=err,
                           timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None, 'did not end within %d s' % TIMEOUT_S
    out = p.stderr if stream == 'stderr' else p.stdout
    return [l.rstrip() for l in out.decode('utf-8', 'replace').splitlines()], None


def likeness(piece, window):
    """How much a stretch of output looks like a piece, line by line, by characters."""
    return sum(difflib.SequenceMatcher(None, a, b).ratio() for a, b in zip(piece, window))


def mismatch(block, output):
    """None when the output holds the block's pieces in order; else a diff of the first piece missing
    against the stretch of output most like it."""
    at = 0
    for piece in segments(block):
        n = len(piece)
        found = next((k for k in range(at, len(output) - n + 1) if output[k:k + n] == piece), None)
        if found is not None:
            at = found + n
            continue
        rest = output[at:]
        starts = range(max(1, len(rest) - n + 1))
        best = max(starts, key=lambda k: likeness(piece, rest[k:k + n]))
        return list(difflib.unified_diff(piece, rest[best:best + n], 'sample', 'output', lineterm='', n=n))
    return None


def main():
    if len(sys.argv) not in (3, 4):
        refuse('usage: check_readme_samples.py BOARDSIM FIRMWARE_ELF [FILE.md]')
    boardsim, elf = (os.path.abspath(a) for a in sys.argv[1:3])
    path = sys.argv[3] if len(sys.argv) == 4 else os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), 'README.md')
    for f in (boardsim, elf, path):
        if not os.path.isfile(f):
            refuse('%s does not exist' % f)
    samples = find_samples(path)
    if not samples:
        refuse('no samples in %s (markers "<!-- sample: ARGS -->")' % path)
    includes = find_includes(path)
    cwd = os.path.dirname(os.path.abspath(path))
    runs = {}
    stale = 0
    for line, stream, args, block in samples:
        key = (stream, tuple(args))
        if key not in runs:
            runs[key] = run(boardsim, elf, args, stream, cwd)
        output, failure = runs[key]
        diff = ['  ' + failure] if failure else mismatch(block, output)
        if diff:
            stale += 1
            print('%s:%d: sample of boardsim %s (%s) is not what it prints:' % (path, line, ' '.join(args), stream))
            print('\n'.join(diff))
    for line, name, block in includes:
        diff = stale_include(path, name, block)
        if diff:
            stale += 1
            print('%s:%d: the block is not %s as it is:' % (path, line, name))
            print('\n'.join(diff))
    print('%d sample(s) and %d included file(s) in %s, %d stale' % (len(samples), len(includes), path, stale))
    return 1 if stale else 0


if __name__ == '__main__':
    sys.exit(main())
