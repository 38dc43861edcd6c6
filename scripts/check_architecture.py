#!/usr/bin/env python3
"""Holds docs/architecture.md to the code, as far as reading text can tell.

- Every lock in the doc's lock table is declared, with that kind, in the type
  it names; every mutex the core's sources declare in a type or at namespace
  scope is in the table.
- Every data member of the core object is in the doc's member table with the
  tag it carries in core/dvrcore.h; the folders listed are those whose sources
  use the member; a tag "[any thread, under L]" with a lock of the core object
  means every file that uses the member also names L.
- Outside its own header, the core's code uses a member that has an owner type
  (the level table, the parent outbox, the outgoing packet queue, the stream
  table) only through that type's operations.
- Every function the core object declares carries a thread tag.

Usage: check_architecture.py [source-root]. Prints each disagreement and exits
1 when there is one.
"""
import os
import re
import sys

FOLDERS = ["core", "events", "parentlink", "config", "logging", "monitor", "plugins", "diagnostics"]
HEADER = "core/dvrcore.h"
DOC = "docs/architecture.md"
THREADS = ("main thread", "I/O thread", "event thread", "any thread", "set by the constructor")

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
problems = []


def read(path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def sources():
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith((".h", ".cpp")):
                yield f"{folder}/{name}"


def code_only(text):
    """The text without comments, string and character literals and includes."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"^\s*#\s*include.*$", " ", text, flags=re.M)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return re.sub(r"//.*", " ", text)


doc = read(DOC)
header = read(HEADER)
texts = {path: read(path) for path in sources()}
code = {path: code_only(text) for path, text in texts.items()}

# ---- locks ----
MUTEX = re.compile(r"^(\s*)(?:static\s+)?std::(shared_mutex|mutex)\s+(\w+)\s*(?:\{\s*\})?;", re.M)
TYPE = re.compile(r"^(?:struct|class)\s+(\w+)\b")


def enclosing_type(text, offset):
    """The struct or class a member at offset is declared in, or None."""
    for line in reversed(text[:offset].splitlines()):
        if not line or line[0].isspace() or line.startswith(("//", "#", "}")):
            continue
        found = TYPE.match(line)
        return found.group(1) if found else None
    return None


declared = {}  # "Type::name" or "name" -> kind
for path, text in code.items():
    for found in MUTEX.finditer(text):
        indent, kind, name = found.groups()
        if indent:
            owner = enclosing_type(text, found.start())
            if owner is None:
                continue  # a local variable of a function
            declared[f"{owner}::{name}"] = f"std::{kind}"
        else:
            declared[name] = f"std::{kind}"

lock_section = doc.split("## Locks", 1)[1].split("\n## ", 1)[0]
documented = {}
for found in re.finditer(r"^\| `([\w:]+)` \| `(std::\w+)` \|", lock_section, re.M):
    documented[found.group(1)] = found.group(2)
if not documented:
    problems.append(f"{DOC}: no lock table found under '## Locks'")
for name, kind in documented.items():
    if name not in declared:
        problems.append(f"{DOC}: lock {name} is not declared in {', '.join(FOLDERS)}")
    elif declared[name] != kind:
        problems.append(f"{DOC}: lock {name} is a {declared[name]}, the doc says {kind}")
for name in sorted(set(declared) - set(documented)):
    problems.append(f"{DOC}: lock {name} ({declared[name]}) is missing from the lock table")

# ---- members ----
klass = header.split("class dvrcore {", 1)[1].split("\n};", 1)[0]
functions_part, members_part = klass.split("// ---- members", 1)
MEMBER = re.compile(
    r"^    (?:alignas\(\d+\) )?[^()/;]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*(?:\{[^}]*\})?\s*(?:=[^;]+)?;")
TAG = re.compile(r"//\s*(\[[^\]]*\])")

header_tags = {}
lines = members_part.splitlines()
for i, line in enumerate(lines):
    found = MEMBER.match(line)
    if not found:
        continue
    name = found.group(1)
    tag = None
    j = i - 1
    while j >= 0 and lines[j].strip().startswith("//"):
        t = TAG.search(lines[j])
        if t:
            tag = t.group(1)
            break
        j -= 1
    if tag is None:
        problems.append(f"{HEADER}: member {name} has no thread tag")
    header_tags[name] = tag

member_section = doc.split("## Members of the core", 1)[1]
doc_members = {}
for found in re.finditer(r"^\| `(\w+)` \| (\[[^\]]*\]) \| ([\w, ]*) \|", member_section, re.M):
    folders = {f.strip() for f in found.group(3).split(",") if f.strip()}
    doc_members[found.group(1)] = (found.group(2), folders)

for name in header_tags:
    if name not in doc_members:
        problems.append(f"{DOC}: member {name} is missing from the member table")
for name in doc_members:
    if name not in header_tags:
        problems.append(f"{DOC}: member {name} is not a member of the core")

for name, (tag, folders) in doc_members.items():
    if name not in header_tags:
        continue
    if header_tags[name] is not None and header_tags[name] != tag:
        problems.append(f"{name}: tagged {header_tags[name]} in {HEADER}, {tag} in {DOC}")
    if not any(thread in tag for thread in THREADS):
        problems.append(f"{name}: tag {tag} names no thread")
    word = re.compile(rf"(?<![\w/]){name}\b")
    users = [p for p in code if p != HEADER and word.search(code[p])]
    used_in = {p.split("/", 1)[0] for p in users}
    for folder in sorted(used_in - folders):
        problems.append(f"{DOC}: {name} is used in {folder}/ too "
                        f"({', '.join(p for p in users if p.startswith(folder + '/'))})")
    for folder in sorted(folders - used_in):
        problems.append(f"{DOC}: {name} is listed for {folder}/, which does not use it")
    under = re.fullmatch(r"\[any thread, under (\w+)\]", tag)
    if under:
        lock = under.group(1)
        for path in users:
            if not re.search(rf"\b{lock}\b", code[path]):
                problems.append(f"{path}: uses {name}, documented as under {lock}, "
                                f"but never names {lock}")

# ---- state with an owner type ----
# Members whose type offers the operations the other folders need: outside the
# type's own header, the core's code names none of its fields.
OWNED = {
    "levelTable": ("core/level_table.h", ("logLevels", "defaultLogLevels")),
    "parentOutbox": ("core/parent_outbox.h", ("mutex", "packets", "jobPosted")),
    "outgoingPackets": ("core/outgoing_packet_queue.h", ("packets", "progress")),
    "streamTable": ("core/stream_table.h", ("mutex", "counts")),
}
for member, (owner_header, fields) in OWNED.items():
    for path, text in code.items():
        if path == owner_header:
            continue
        for field in fields:
            if re.search(rf"\b{member}\s*\.\s*{field}\b", text):
                problems.append(f"{path}: uses {member}.{field}; use the operations of "
                                f"{owner_header}")

# ---- functions ----
flines = functions_part.splitlines()
for i, line in enumerate(flines):
    found = re.match(r"^    (?:virtual\s+)?[\w:<>&*\s]+?\b(\w+)\(", line)
    if not found or line.strip().startswith("//"):
        continue
    name = found.group(1)
    if name in ("dvrcore", "operator") or "= delete" in line or "~" in line:
        continue
    tagged = bool(TAG.search(line)) or "[" in line.split("//", 1)[-1] and "//" in line
    j = i - 1
    while not tagged and j >= 0 and flines[j].strip().startswith("//"):
        tagged = "[" in flines[j] and any(t in flines[j] for t in THREADS)
        j -= 1
    if not tagged:
        problems.append(f"{HEADER}: {name} has no thread tag")

for problem in problems:
    print(problem)
if problems:
    sys.exit(1)
print(f"{DOC} agrees with the sources: {len(documented)} locks, {len(doc_members)} members")
