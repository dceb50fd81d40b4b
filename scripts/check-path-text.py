#!/usr/bin/env python3
"""Finds the forms that turn a UTF-8 text into a std::filesystem::path (or back) without the
platform's helpers (platform/PathText.h). On Windows such a path goes through the ANSI code page
and garbles every name outside it; on Linux nothing shows, so this check keeps them out.

Usage: scripts/check-path-text.py [SOURCE-FOLDER]. Prints each finding as FILE:LINE: TEXT and
exits with 1 when there is any. platform/ (where the helpers and the backends live), tests/ and
bench/ (Linux-only programs) are not checked."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
CHECKED = ["archive", "console", "frontend", "ini", "job", "lang", "net", "service", "tasks", "tools", "util"]

FS = r"(?:\bfs|\bsfs|std::filesystem)::"
FUNCTIONS = ("exists|status|symlink_status|is_directory|is_regular_file|is_symlink|file_size|last_write_time|"
             "remove|remove_all|rename|create_directory|create_directories|directory_iterator|"
             "recursive_directory_iterator|absolute|permissions|copy_file|canonical|weakly_canonical|space|equivalent")
PATTERNS = [
    (re.compile(r"\.string\(\)"), "a path's .string() is in the ANSI code page on Windows: platform::Utf8FromPath"),
    (re.compile(r"\.u8string\(\)|\bu8path\("), "use platform::Utf8FromPath / platform::PathFromUtf8"),
    (re.compile(FS + r"path\s*\(\s*[^)\s]"), "a path made from a text: platform::PathFromUtf8"),
    (re.compile(FS + r"path\s+\w+\s*\(\s*(?!const\b|std::|platform::PathFromUtf8)[^)\s]"),
     "a path made from a text: platform::PathFromUtf8"),
    (re.compile(FS + r"path\s+\w+\s*=\s*(?!platform::PathFromUtf8)[^;]*\""), "a path assigned a text: platform::PathFromUtf8"),
    (re.compile(r"std::fopen\s*\("), "std::fopen takes an ANSI name on Windows: platform::OpenCFile"),
    (re.compile(r"std::[io]?fstream\s*\w*\s*[({]\s*(?!platform::PathFromUtf8)[^)}\s]"),
     "a file stream opened by a text: pass platform::PathFromUtf8(...)"),
    (re.compile(r"\.open\s*\(\s*(?!platform::PathFromUtf8)\w+\s*[,)]"), None),  # checked below for streams only
]
DECLARED_TEXT = re.compile(r"std::string(?:_view)?\s*&?\s*(\w+)\s*[;=,){:]")
CALL = re.compile(FS + r"(?:" + FUNCTIONS + r")\s*(?:\w+\s*)?\(([^;]*)")


def CallArguments(code):
    """The arguments of the std::filesystem calls on the line that are plain names."""
    names = []
    for match in CALL.finditer(code):
        depth, argument, text = 0, "", match.group(1)
        for c in text:
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    names.append(argument.strip())
                    break
                depth -= 1
            elif c == "," and depth == 0:
                names.append(argument.strip())
                argument = ""
                continue
            argument += c
    return [name for name in names if re.fullmatch(r"\w+", name)]


def CallMembers(code):
    """The arguments of the std::filesystem calls on the line that are members (a.b, a->b): the
    member's name."""
    members = []
    for match in CALL.finditer(code):
        first = re.match(r"\s*(\w+(?:(?:\.|->)\w+)+)\s*[,)]", match.group(1))
        if first:
            members.append(re.split(r"\.|->", first.group(1))[-1])
    return members
SLASH_TEXT = re.compile(r"(?:/=|[^/*=]/)\s*(\w+)\b(?!\s*\()")

def DeclaredAsText(lines, index, name):
    """Whether the nearest declaration of `name` at or above lines[index] is a text's."""
    declaration = re.compile(r"(std::string(?:_view)?|path|auto|std::vector<[^>]*>)\s*&?\s*\b" + name + r"\b\s*[;=,){(:]")
    for line in reversed(lines[: index + 1]):
        match = declaration.search(line.split("//", 1)[0])
        if match:
            return match.group(1).startswith("std::string")
    return True


# Members declared as a text somewhere in the checked folders (and never as a path).
text_members, path_members = set(), set()
for folder in CHECKED:
    for path in (root / folder).rglob("*.h"):
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            code = line.split("//", 1)[0]
            text_members.update(re.findall(r"^\s*std::string\s+(\w+)\s*[;={]", code))
            path_members.update(re.findall(r"^\s*(?:std::filesystem|fs)::path\s+(\w+)\s*[;={]", code))
text_members -= path_members

findings = []
for folder in CHECKED:
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        texts = set()
        streams = set()
        for line in lines:
            texts.update(DECLARED_TEXT.findall(line))
            streams.update(re.findall(r"std::[io]?fstream\s+(\w+)\s*;", line))
        for number, line in enumerate(lines, 1):
            code = line.split("//", 1)[0]
            for pattern, why in PATTERNS:
                if why is None:
                    continue
                if pattern.search(code):
                    findings.append(f"{path.relative_to(root)}:{number}: {line.strip()}  [{why}]")
            slashed = [] if code.lstrip().startswith("#") else SLASH_TEXT.findall(re.sub(r'"(?:\\.|[^"\\])*"', '""', code))
            for name in re.findall(FS + r"path\s+\w+\s*=\s*(\w+)\s*;", code) + CallArguments(code) + slashed:
                if name in texts and DeclaredAsText(lines, number - 1, name):
                    findings.append(f"{path.relative_to(root)}:{number}: {line.strip()}  "
                                    f"[{name} is a text: pass platform::PathFromUtf8({name})]")
            for member in CallMembers(code):
                if member in text_members:
                    findings.append(f"{path.relative_to(root)}:{number}: {line.strip()}  "
                                    f"[{member} is a text: pass platform::PathFromUtf8(...)]")
            for stream in streams:
                if re.search(r"\b" + stream + r"\.open\s*\(\s*(?!(?:ombrel::)?platform::PathFromUtf8)", code):
                    findings.append(f"{path.relative_to(root)}:{number}: {line.strip()}  "
                                    "[a file stream opened by a text: platform::PathFromUtf8]")

for finding in findings:
    print(finding)
if findings:
    print(f"{len(findings)} place(s) turn a text into a path without platform/PathText.h", file=sys.stderr)
sys.exit(1 if findings else 0)
