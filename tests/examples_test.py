#!/usr/bin/env python3
"""Runs the examples of READMEs, man pages and format documents and compares what they print.

An example is a code block holding lines that start with "$ ": each such line is a command,
and the lines after it, up to the next command, are what it prints (standard output and
standard error together). Every such block must be marked, on the line just before it, as an
example, with the commands that prepare its directory if it needs any:
  Markdown:  <!-- example -->   or   <!-- example: SETUP -->   before the ``` fence
  man page:  .\\" example       or   .\\" example: SETUP       before .EX
Each example runs in an empty directory holding sample.bin, with the programs' directory first
on PATH, DOC_DIR the directory of the document, and ls listing in columns as on a terminal.
A man page's examples are taken from the page as mandoc renders it, so that what runs is what
a reader sees and copies, not the source behind it.

Usage: examples_test.py --bin DIRECTORY --sample SAMPLE DOCUMENT...
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKDOWN_MARK = re.compile(r"^<!-- example(?:: (.*))? -->$")
ROFF_MARK = re.compile(r'^\.\\" example(?:: (.*))?$')
ROFF_ESCAPES = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\&", "")]


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read().split("\n")


def markdown_blocks(lines):
    """(line number, setup or None when unmarked, block lines) of every fenced block."""
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```"):
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), len(lines))
            mark = MARKDOWN_MARK.match(lines[i - 1]) if i > 0 else None
            blocks.append((i + 1, mark.group(1) or "" if mark else None, lines[i + 1:end]))
            i = end
        i += 1
    return blocks


def roff_blocks(lines):
    blocks, i = [], 0
    while i < len(lines):
        if lines[i] == ".EX":
            end = next((j for j in range(i + 1, len(lines)) if lines[j] == ".EE"), len(lines))
            mark = ROFF_MARK.match(lines[i - 1]) if i > 0 else None
            body = []
            for line in lines[i + 1:end]:
                for escape, text in ROFF_ESCAPES:
                    line = line.replace(escape, text)
                body.append(line)
            blocks.append((i + 1, mark.group(1) or "" if mark else None, body))
            i = end
        i += 1
    return blocks


def rendered_roff_blocks(document, lines, blocks):
    """The marked blocks of a man page as mandoc renders them to text, in place of their source:
    each is fenced by a line of its own in a copy of the page, and taken out of the rendered copy
    with its indentation."""
    mandoc = shutil.which("mandoc")
    if mandoc is None:
        raise SystemExit(f"examples_test: {document}: mandoc is needed to render the man page")
    fenced = list(lines)
    for line, setup, _ in reversed(blocks):
        if setup is None:
            continue
        end = next(j for j in range(line, len(fenced)) if fenced[j] == ".EE")
        fenced[end + 1:end + 1] = [".PP", "\\&@@example-end@@", ".PP"]
        fenced[line - 1:line - 1] = [".PP", "\\&@@example@@"]
    with tempfile.NamedTemporaryFile("w", suffix=".1", encoding="utf-8") as copy:
        copy.write("\n".join(fenced))
        copy.flush()
        done = subprocess.run([mandoc, "-T", "utf8", "-O", "width=250", copy.name],
                              capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    if done.returncode != 0:
        raise SystemExit(f"examples_test: {document}: mandoc failed: {done.stderr}")
    text = re.sub(".\b", "", done.stdout).split("\n")
    rendered, inside = [], None
    for row in text:
        if row.strip() == "@@example@@":
            inside = []
        elif row.strip() == "@@example-end@@":
            while inside and not inside[-1].strip():
                inside.pop()
            while inside and not inside[0].strip():
                inside.pop(0)
            indent = min((len(r) - len(r.lstrip()) for r in inside if r.strip()), default=0)
            rendered.append([r[indent:].rstrip() for r in inside])
            inside = None
        elif inside is not None:
            inside.append(row)
    marked = [block for block in blocks if block[1] is not None]
    if len(rendered) != len(marked):
        raise SystemExit(f"examples_test: {document}: {len(marked)} marked examples, "
                         f"{len(rendered)} rendered")
    result, taken = [], iter(rendered)
    for line, setup, block in blocks:
        result.append((line, setup, next(taken) if setup is not None else block))
    return result


def commands_of(block):
    """[(command, expected lines)] of a block; empty when it holds no command."""
    commands = []
    for line in block:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line)
    return commands


def run_example(where, setup, commands, environment, sample):
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        shutil.copy(sample, os.path.join(directory, "sample.bin"))
        if setup:
            done = subprocess.run(["bash", "-c", "set -e; " + setup], cwd=directory, env=environment,
                                  capture_output=True, text=True)
            if done.returncode != 0:
                return [f"{where}: setup failed: {setup}\n{done.stdout}{done.stderr}"]
        for command, expected in commands:
            done = subprocess.run(["bash", "-c", command], cwd=directory, env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            printed = done.stdout.split("\n")
            if printed and printed[-1] == "":
                printed.pop()
            if printed != expected:
                failures.append(f"{where}: $ {command}\n  printed:  " + "\n            ".join(printed) +
                                "\n  expected: " + "\n            ".join(expected))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp()
    try:
        profile = os.path.join(scratch, "profile")
        with open(profile, "w") as f:
            f.write('ls() { command ls -C "$@"; }\n')
        environment = dict(os.environ, PATH=os.path.abspath(args.bin) + os.pathsep + os.environ["PATH"],
                           BASH_ENV=profile, COLUMNS="80", LC_ALL="C.UTF-8")
        failures, examples = [], 0
        for document in args.documents:
            lines = read_lines(document)
            is_markdown = document.endswith(".md")
            if is_markdown:
                blocks = markdown_blocks(lines)
            else:
                blocks = rendered_roff_blocks(document, lines, roff_blocks(lines))
            environment["DOC_DIR"] = os.path.dirname(os.path.abspath(document))
            for line, setup, block in blocks:
                commands = commands_of(block)
                where = f"{document}:{line}"
                if not commands:
                    continue
                if setup is None:
                    failures.append(f"{where}: a block of commands not marked as an example")
                    continue
                examples += 1
                failures += run_example(where, setup, commands, environment, args.sample)
        for failure in failures:
            print("FAIL: " + failure)
        print(f"{examples} examples, {len(failures)} failures")
        return 0 if examples > 0 and not failures else 1
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main())
