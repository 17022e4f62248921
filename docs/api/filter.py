#!/usr/bin/env python3
"""Doxygen's input filter for the public headers: it reads their plain
comments as documentation, so that the headers stay ordinary C and a new
declaration documented in their usual way needs no special marker.

  - the opening comment ("/* NAME.h: ...") documents the file;
  - a heading ("/* ---- Title ---- text */") opens a named group of the
    declarations that follow, up to the next heading or the end of the
    declarations, with its text as the group's note;
  - any other comment that begins a line documents the declaration after it,
    one after code on its line (a field, a constant) that code;
  - in the C++ header, the same for // comments.

Line numbers are kept, so that Doxygen's warnings name the header's lines.
Usage: filter.py HEADER (the result on standard output).
"""
import re
import sys

HEADING = re.compile(r"^(\s*)(/\*|//) ---- (.*?)(?: ----|(?=\s*\*/)|$)(.*)$")
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|else|elif|endif|include)\b")
END_OF_DECLS = re.compile(r"^\s*(VEL_END_DECLS\b|}\s*//\s*namespace\s+vel\b)")


def is_comment_line(code):
    return code.lstrip().startswith(("/*", "//"))


STRINGS = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'')


SPECIAL = re.compile(r"[\\@%<>&#$]")


def escape_text(text):
    """Comment text as Doxygen reads it literally: its special characters
    escaped, except inside `code spans` and "quotes", which it takes as they
    are."""
    out = []
    for i, part in enumerate(re.split(r'(`[^`]*`|"[^"]*")', text)):
        out.append(part if i % 2 else SPECIAL.sub(lambda m: "\\" + m.group(0), part))
    return "".join(out)


def escape_comments(source):
    """The source with the text of every comment escaped."""
    out = []
    i = 0
    n = len(source)
    while i < n:
        c = source[i]
        if c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(source[i : j + 1])
            i = j + 1
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j
            out.append("/*" + escape_text(source[i + 2 : j]))
            i = j
            if i < n:
                out.append("*/")
                i += 2
        elif source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append("//" + escape_text(source[i + 2 : j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def filter_lines(lines):
    out = []
    in_block = False  # inside a /* comment that began on an earlier line
    block_is_heading = False
    group_open = False
    file_documented = False
    for line in lines:
        if in_block:
            end = line.find("*/")
            if end < 0:
                out.append(line)
                continue
            in_block = False
            tail = " /** @{ */" if block_is_heading else ""
            out.append(line[: end + 2] + tail + line[end + 2 :])
            continue

        if END_OF_DECLS.match(line) and group_open:
            out.append("/** @} */ " + line)
            group_open = False
            continue

        heading = HEADING.match(line)
        if heading:
            indent, opener, title, rest = heading.groups()
            close = "/** @} */ " if group_open else ""
            group_open = True
            if opener == "//" or "*/" in rest:
                # A heading on one line: its note, if any, joins the title.
                note = rest.split("*/")[0].strip() if opener == "/*" else rest.strip()
                if note:
                    title = f"{title} ({note})"
                out.append(f"{indent}{close}/** @name {title} */ /** @{{ */\n")
                continue
            # The note follows on the next lines (and may begin on this one).
            out.append(f"{indent}{close}/** @name {title}\n"
                       + (f"{indent} * {rest.strip()}" if rest.strip() else ""))
            in_block = True
            block_is_heading = True
            continue

        if not file_documented and re.match(r"^(/\*|//) \S+\.h(pp)?: ", line):
            file_documented = True
            if line.startswith("//"):
                out.append("/** @file */ /// " + line[3:])
                continue
            out.append("/** @file */ /** " + line[3:])
            if "*/" not in line[2:]:
                in_block = True
                block_is_heading = False
            continue

        if DIRECTIVE.match(line):
            out.append(line)
            continue

        stripped = line.lstrip()
        indent = line[: len(line) - len(stripped)]
        if stripped.startswith("/*") and not stripped.startswith(("/**", "/*!")):
            out.append(indent + "/**" + stripped[2:])
            if "*/" not in stripped[2:]:
                in_block = True
                block_is_heading = False
            continue
        if stripped.startswith("//") and not stripped.startswith(("///", "//!")):
            out.append(indent + "///" + stripped[2:])
            continue

        # A comment after code documents that code (a field, a constant).
        masked = STRINGS.sub(lambda m: "x" * len(m.group(0)), line)
        match = re.search(r"(/\*(?![*!])|//(?![/!]))", masked)
        if match and not is_comment_line(line):
            marker = "/**<" if match.group(1) == "/*" else "///<"
            code = line[: match.start()]
            if code.strip() in ("}", "};") or code.strip().startswith("} "):
                out.append(line)
                continue
            out.append(code + marker + line[match.end() :])
            if match.group(1) == "/*" and "*/" not in line[match.end() :]:
                in_block = True
                block_is_heading = False
            continue
        out.append(line)
    if group_open:  # a header without VEL_END_DECLS
        out.append("/** @} */\n")
    return out


def code_of(line):
    """The line without comments and literals, for counting braces."""
    line = STRINGS.sub("", line)
    for marker in ("//", "/*"):
        at = line.find(marker)
        if at >= 0:
            line = line[:at]
    return line


def split_comments(line, in_comment):
    """(code, comment text, in_comment at the end) of one line."""
    code, text = [], []
    i = 0
    while i < len(line):
        if in_comment:
            j = line.find("*/", i)
            if j < 0:
                text.append(line[i:])
                break
            text.append(line[i:j])
            in_comment = False
            i = j + 2
        elif line.startswith("/*", i):
            in_comment = True
            i += 2
        elif line.startswith("//", i):
            text.append(line[i + 2 :])
            break
        else:
            code.append(line[i])
            i += 1
    return "".join(code), " ".join(t.strip() for t in text), in_comment


def one_line(text):
    return re.sub(r"\s*(?:^|\s)\*(?=\s)", " ", text).strip()


NAME = re.compile(r"([A-Za-z_]\w*)\s*\(")


def kind_of(declaration):
    """What decides whether one comment may cover a declaration together
    with its neighbours: a macro or extern variable stands with the others of
    its kind; a function only with its va_list twin (string_appendf and
    string_appendvf)."""
    text = " ".join(declaration.split())
    if text.startswith("#define"):
        return "#define"
    if " extern " in f" {text} " and "(" not in text:
        return "extern"
    name = NAME.search(text.replace("VEL_MUST_CHECK", ""))
    return "function " + name.group(1).replace("v", "") if name else text


def share_run_comments(lines, same_kind_only):
    """A comment followed by several declarations, with no blank line or
    other comment between them, documents those of them that are of one kind
    with the first (a list of constants, a printf function and its va_list
    twin): the comment is repeated in front of each, which Doxygen would
    otherwise take as undocumented. Any other declaration needs a comment of
    its own."""
    out = []
    doc = None  # the comment of the run, on one line
    first_kind = None  # the kind of the run's first declaration
    depth = 0
    run_depth = 0
    in_comment = False
    pending = []  # the text of a comment not yet closed
    current = []  # the lines of the declaration being read

    def finish():
        nonlocal first_kind
        if not current:
            return
        kind = kind_of("".join(current))
        if first_kind is None:
            first_kind = kind
        elif doc is not None and (kind == first_kind or not same_kind_only):
            indent = current[0][: len(current[0]) - len(current[0].lstrip())]
            current[0] = f"{indent}/** {doc} */ {current[0].lstrip()}"
        out.extend(current)
        current.clear()

    for line in lines:
        code, text, still_open = split_comments(line, in_comment)
        was_open = in_comment
        in_comment = still_open
        if was_open or (not code.strip() and text):
            finish()
            pending.append(text)
            out.append(line)
            if in_comment:
                continue
            whole = " ".join(pending)
            pending = []
            doc, first_kind, run_depth = None, None, depth
            if not re.search(r"@(name|file|\{|\})", whole):
                doc = one_line(whole.lstrip("*/!< "))
            continue
        stripped = line.strip()
        if depth == run_depth and not current:
            if not stripped or re.match(r"^(public|private|protected)\s*:", stripped):
                doc = None
                out.append(line)
                continue
        if depth != run_depth and not current:
            out.append(line)
        else:
            current.append(line)
        plain = code_of(code)
        depth += plain.count("{") - plain.count("}")
        if current and depth == run_depth:
            tail = plain.rstrip()
            if tail.endswith((";", "}")) or (stripped.startswith("#")
                                              and not tail.endswith("\\")):
                finish()
    finish()
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = escape_comments(f.read()).splitlines(keepends=True)
    # The C++ layer documents a run of thin wrappers of the C functions by one
    # comment ("Setters."); a C header gives each function its own.
    same_kind_only = not sys.argv[1].endswith(".hpp")
    sys.stdout.write("".join(share_run_comments(filter_lines(lines), same_kind_only)))


if __name__ == "__main__":
    main()
