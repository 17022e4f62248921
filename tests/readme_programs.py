#!/usr/bin/env python3
"""The programs of README.md, held to what the README says of them.

  readme_programs.py extract README OUT_DIR
      writes the README's ```c and ```cpp blocks as OUT_DIR/readme.c and
      OUT_DIR/readme.cc (the build compiles them; CMake reads README.md again
      whenever it changes);
  readme_programs.py check README WORK_DIR PROGRAM...
      replays the README's ```console blocks in WORK_DIR: "$ cat FILE"
      followed by its text writes FILE, "$ ./read_port FILE" followed by
      what it prints runs each PROGRAM on FILE and compares its output
      (standard output and standard error) and its exit status (non-zero when
      it prints a place) with the block (the velhdf commands are
      tests/velhdf_test.py's).
"""
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def blocks(readme, info):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    return [m.group(2) for m in FENCE.finditer(text) if m.group(1) == info]


def extract(readme, out_dir):
    for info, name in (("c", "readme.c"), ("cpp", "readme.cc")):
        found = blocks(readme, info)
        if len(found) != 1:
            sys.exit(f"{readme}: {len(found)} ```{info} blocks, one expected")
        path = os.path.join(out_dir, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != found[0]:  # unchanged sources are not rebuilt
            with open(path, "w", encoding="utf-8") as f:
                f.write(found[0])


def commands(block):
    """(command, output lines) of each "$ " line of a console block."""
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def compare(failures, argv, work, output):
    r = subprocess.run(argv, cwd=work, capture_output=True, text=True)
    got = (r.stdout + r.stderr).splitlines()
    want_failure = any(re.match(r"^\S+:\d+: ", line) for line in output)
    if got != output or (r.returncode != 0) != want_failure:
        failures.append(f"{os.path.basename(argv[0])} {' '.join(argv[1:])}:\n"
                        f"  want {output} (exit {'non-zero' if want_failure else 0})\n"
                        f"  got  {got} (exit {r.returncode})")


def check(readme, work, programs):
    os.makedirs(work, exist_ok=True)
    runs = 0
    failures = []
    for block in blocks(readme, "console"):
        for command, output in commands(block):
            words = command.split()
            if words[0] == "cat" and len(words) == 2:
                with open(os.path.join(work, words[1]), "w", encoding="utf-8") as f:
                    f.write("".join(line + "\n" for line in output))
            elif words[0] == "./read_port":
                for program in programs:
                    compare(failures, [program] + words[1:], work, output)
                    runs += 1
    if runs == 0:
        failures.append("no \"$ ./read_port\" line in the README's console blocks")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) >= 5 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3], sys.argv[4:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
