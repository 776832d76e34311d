#!/bin/bash
# SPDX-License-Identifier: MIT
# The manual's list of messages against the message table (printed by the message_table
# program): every row is listed with its function:number, level and text, and the list has
# nothing the table lacks. Every "function:number" the manual and the READMEs mention elsewhere
# is a row of the table, and a text quoted after it begins as the row's text does.
#
#   tests/doc/messages_listed.sh SOURCE_DIR BUILD_DIR
set -u

src=$(realpath "$1")
build=$(realpath "$2")

"$build/tests/message_table" >/dev/null || { echo "FAIL: message_table did not run"; exit 1; }

python3 - "$build/tests/message_table" "$src/doc/man/vexo_alsa.8" "$src/README.md" \
    "$src/tools/player/README.md" <<'PYTHON'
import re, subprocess, sys

table_program, manual, readmes = sys.argv[1], sys.argv[2], sys.argv[3:]
failed = False

def fail(text):
    global failed
    failed = True
    print("FAIL:", text)

# A row as the manual shows it: each conversion as "...", the trailing newline left out.
CONVERSION = re.compile(r"%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|z|j|t|L)?[diouxXcspfFeEgGaA]")
def shown(fmt):
    fmt = fmt.replace("\\n", "\n").rstrip("\n")
    return CONVERSION.sub("...", fmt).replace("%%", "%")

rows = {}
for line in subprocess.run([table_program], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    name, level, where, fmt = line.split("\t")
    rows[where] = (level, shown(fmt), name)
functions = {where.split(":")[0] for where in rows}

def unescape(text):
    return (text.replace("\\-", "-").replace("\\(aq", "'").replace("\\(dq", '"')
            .replace("\\&", "").replace("\\e", "\\"))

# The list: ".TP", ".BR function:number \" (level)\"", then the text, in the subsection
# "Every message" of MESSAGES.
lines = open(manual, encoding="utf-8").read().splitlines()
try:
    start = lines.index('.SS "Every message"')
except ValueError:
    fail("the manual has no subsection \"Every message\"")
    sys.exit(1)
listed = {}
i = start + 1
while i < len(lines) and not lines[i].startswith((".SH", ".SS")):
    if lines[i] != ".TP":
        i += 1
        continue
    head = re.fullmatch(r'\.BR ([a-z_]+:[0-9]+) " \(([a-z]+)\)"', lines[i + 1])
    if head is None:
        fail(f"manual line {i + 2}: not a message heading: {lines[i + 1]}")
        i += 2
        continue
    text = []
    i += 2
    while i < len(lines) and not lines[i].startswith("."):
        text.append(lines[i])
        i += 1
    where, level = head.group(1), head.group(2)
    if where in listed:
        fail(f"{where} listed twice")
    listed[where] = (level, unescape(" ".join(text)))

for where, (level, text, name) in rows.items():
    if where not in listed:
        fail(f"{where} ({name}) is not listed in the manual")
    elif listed[where] != (level, text):
        fail(f"{where} ({name}): the manual lists {listed[where]}, the table has {(level, text)}")
for where in listed:
    if where not in rows:
        fail(f"the manual lists {where}, which the table lacks")

# Mentions elsewhere: a known function's name and a number.
MENTION = re.compile(r"\b([a-z_]+):([0-9]{2,4})\b( [^\"`]*)?")
for path in [manual] + readmes:
    text = open(path, encoding="utf-8").read()
    if path == manual:
        text = "\n".join(lines[:start] + [l for l in lines[i:]])
    for number, line in enumerate(text.splitlines(), 1):
        for m in MENTION.finditer(unescape(line)):
            if m.group(1) not in functions:
                continue
            where = f"{m.group(1)}:{m.group(2)}"
            if where not in rows:
                fail(f"{path}:{number} mentions {where}, which the table lacks")
                continue
            quoted = (m.group(3) or "").split("...")[0].strip()
            literal = rows[where][1].split("...")[0]
            if quoted and not (quoted.startswith(literal) or literal.startswith(quoted)):
                fail(f"{path}:{number}: {where} \"{quoted}\" is not the row's \"{rows[where][1]}\"")

if not failed:
    print(f"{len(rows)} messages listed as in the table")
sys.exit(1 if failed else 0)
PYTHON
