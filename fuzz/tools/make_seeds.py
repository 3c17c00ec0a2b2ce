#!/usr/bin/env python3
"""Builds the seed corpora under fuzz/corpus/ from the unit tests' fixtures
(raw string literals and quoted strings of the tests) plus a few hand-made
inputs. Run from anywhere; it rewrites fuzz/corpus/<target>/ completely."""
import hashlib
import os
import re
import shutil
import struct

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
MAX_PER_TARGET = 60
MAX_SEED_BYTES = 4096

RAW = re.compile(r'R"(?P<d>[^(\s]*)\((?P<body>.*?)\)(?P=d)"', re.S)
QUOTED = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def unescape(s):
    try:
        return s.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1", "replace")
    except Exception:
        return None


def raws(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [m.group("body").encode() for m in RAW.finditer(text)]


def quoted(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    out = []
    for m in QUOTED.finditer(text):
        b = unescape(m.group(1))
        if b:
            out.append(b)
    return out


def tests(folder, name):
    return os.path.join(ROOT, "tests", folder, name)


def write(target, seeds):
    d = os.path.join(CORPUS, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    seen = set()
    kept = 0
    for s in seeds:
        if not s or len(s) > MAX_SEED_BYTES:
            continue
        h = hashlib.sha1(s).hexdigest()
        if h in seen:
            continue
        seen.add(h)
        with open(os.path.join(d, h[:16]), "wb") as f:
            f.write(s)
        kept += 1
        if kept >= MAX_PER_TARGET:
            break
    print(f"{target}: {kept} seeds")


def json_seeds():
    seeds = [b'{"a":[1,-2,3.5e10,true,false,null,"\\u00e9\\ud83d\\ude00"]}', b"[]", b"{}", b'"x"', b"-0",
             b"18446744073709551616", b"1e400", b"[" * 130 + b"]" * 130, b'{"k":1,"k":2}', b"[1,]"]
    for f in ("json_reader_test.cpp", "json_record_test.cpp", "json_custom_test.cpp"):
        seeds += raws(tests("model", f))
    return seeds


RECORD_FILES = {
    0: ["tab_info_test.cpp"],
    1: ["preferences_record_test.cpp"],
    2: ["saved_state_test.cpp"],
    3: ["lease_test.cpp"],
    4: ["note_test.cpp"],
    5: ["ws_payloads_test.cpp"],
    6: ["ws_payloads_test.cpp"],
    7: ["fleet_graph_test.cpp"],
    8: ["tab_info_test.cpp"],
    9: ["transcript_test.cpp"],
    10: ["saved_state_test.cpp"],
    11: ["tab_settings_test.cpp"],
    12: ["tab_settings_test.cpp"],
    13: ["tab_settings_test.cpp"],
    14: ["lease_test.cpp"],
    15: ["ws_payloads_test.cpp"],
}


def record_seeds():
    seeds = []
    per_kind = 4
    for kind, files in RECORD_FILES.items():
        bodies = []
        for f in files:
            bodies += [b for b in raws(tests("model", f)) if b.lstrip()[:1] in (b"{", b"[")]
        for b in bodies[:per_kind]:
            seeds.append(bytes([kind]) + b)
    return seeds


def term_seeds():
    # Layout: cols and rows (FuzzedDataProvider takes them from the end),
    # then steps of (op, length, bytes) from the front.
    def step(payload):
        return bytes([0]) + struct.pack("<H", len(payload)) + payload

    pieces = [
        b"hello\r\nworld\x1b[31mred\x1b[0m\x1b[2J\x1b[H",
        b"\x1b[?1049h\x1b[3;7r\x1b[5S\x1b[?1049l\x1b[r",
        "\u4f60\u597de\u0301\u26a0\ufe0f\U0001F600".encode(),
        b"\x1b]0;title\x07\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
        b"\x1b[38;2;1;2;3m\x1b[48;5;200m\x1b[1;2;3;4;5;7;8;9m" + b"x" * 200,
        b"\x1b(0lqqk\x1b(B\x1b#8\x1b[6n\x1b[c\x1b[>c\x1b[?25l",
        b"\x1b[4h\x1b[@\x1b[5P\x1b[3L\x1b[2M\x1b[3X\x1b[4b\x1b[Z\x1b[2I",
        b"\x1bP$qm\x1b\\\x1b[?2026h\x1b[?2004h\x1b[?1000;1006h",
    ]
    seeds = []
    for p in pieces:
        seeds.append(step(p) + b"\x28\x50")
        seeds.append(step(p) + bytes([250, 10, 5]) + step(p) + b"\x05\x0a")
    return seeds


def http_seeds():
    master = b"0123456789abcdef0123456789abcdef"
    reqs = [
        b"GET /tabs HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\nContent-Length: 0\r\n\r\n",
        b"GET /tabs?token=" + master + b" HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
        b"HEAD /tabs/ HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"POST /tabs/t1/input HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\nContent-Length: 5\r\n\r\nhello",
        b"POST /tabs/x/files?name=a%20b HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\nContent-Length: 3\r\n\r\nabc",
        b"GET /tabs/by-id/t1/view?token=rotok000 HTTP/1.1\r\nAccept: text/html\r\n\r\n",
        b"POST /tabs/by-id/t1/input?token=rotok000 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
        b"GET /logs?lines=5 HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"GET /claims HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"GET /fleet HTTP/1.1\r\nAuthorization: Bearer fedcba9876543210fedcba9876543210\r\n\r\n",
        b"DELETE /tabs/by-id/t2 HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"GET /tabs/t1/output?since=10&crc=deadbeef HTTP/1.1\r\nIf-None-Match: \"abc\"\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"PUT /nowhere HTTP/1.1\r\n\r\n",
        b"GET /../tabs//x/./y HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\n\r\n",
        b"POST /tabs HTTP/1.1\r\nAuthorization: Bearer " + master + b"\r\nContent-Length: 4194305\r\n\r\n",
    ]
    seeds = []
    for i, r in enumerate(reqs):
        seeds.append(bytes([i % 32 | 1]) + r)
    for q in quoted(tests("api", "request_test.cpp")):
        if q.startswith((b"GET ", b"POST ", b"HEAD ", b"PUT ", b"DELETE ")):
            seeds.append(b"\x01" + q)
    return seeds


def schedule_seeds():
    # FuzzedDataProvider takes the moment (8 bytes) and the path choice (1
    # byte) from the end; the rule text is the front.
    rules = []
    for f in ("opening_hours_parse_test.cpp", "opening_hours_eval_test.cpp", "schedule_test.cpp"):
        for q in quoted(tests("schedule", f)):
            if 2 <= len(q) <= 200 and re.search(rb"\d\d:\d\d|Mo|Tu|We|Fr|Sa|Su|PH|off|open|24/7", q):
                rules.append(q)
    rules += [b"24/7", b"Mo-Fr 09:00-18:00; Sa 10:00-14:00; PH off", b"2024+ Dec 24-Jan 02: Fr-Mo 22:00-02:00 unknown \"x\""]
    seeds = []
    when = struct.pack("<Q", 1_780_000_000)
    for r in rules[:30]:
        seeds.append(r + b"\x00" + when)  # rule path
        seeds.append(b"Europe/Berlin\\" + r + b"\x01" + when)  # schedule path
    return seeds


def cli_seeds():
    lines = [
        ["--help"], ["-V"], ["--read-only"], ["tabs"], ["tabs", "list", "--json"], ["help", "tabs"],
        ["--check-crypto"], ["input", "t1", "--", "-x"], ["logs", "--lines", "010"], ["nope"], ["--relay"],
    ]
    seeds = [b"\x00".join(w.encode() for w in l) for l in lines]
    for f in ("tree_test.cpp", "families_test.cpp", "grammar_engine_test.cpp", "second_level_test.cpp"):
        p = tests("cli", f)
        if not os.path.exists(p):
            continue
        with open(p, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        # Word lists written as run({"a", "b"}) or {"quorvane", "a", "b"}.
        for m in re.finditer(r'\{\s*("(?:[^"\\]|\\.)*"(?:\s*,\s*"(?:[^"\\]|\\.)*")*)\s*\}', text):
            words = [unescape(w) for w in QUOTED.findall(m.group(1))]
            if words and words[0] == b"quorvane":
                words = words[1:]
            if all(w is not None for w in words) and words:
                seeds.append(b"\x00".join(words))
    return seeds


def ws_seeds():
    # A flags byte, then messages as a length byte and the message (tag byte
    # and payload).
    def msg(tag, payload=b""):
        m = bytes([tag]) + payload
        return bytes([len(m)]) + m

    sessions = [
        [msg(1, b"l"), msg(1, b"s"), msg(1, b"ls"), msg(1, b"\r")],
        [msg(1, b"\x1b[A"), msg(1, b"abc"), msg(1, b"abcd")],
        [msg(4, b'{"cols":120,"rows":40}'), msg(4, b"[80,24]"), msg(4, b"{}")],
        [msg(8, b'{"name":"build"}'), msg(8, b"nope"), msg(7), msg(9)],
        [msg(0xff), b"\x00"],
    ]
    seeds = []
    for flags in (0, 1, 4, 8):
        for sess in sessions:
            seeds.append(bytes([flags]) + b"".join(sess))
    for b in raws(tests("model", "ws_payloads_test.cpp"))[:10]:
        if len(b) < 250:
            seeds.append(b"\x00" + msg(8, b) + msg(4, b))
    return seeds


def main():
    write("json_fuzzer", json_seeds())
    write("records_fuzzer", record_seeds())
    write("term_fuzzer", term_seeds())
    write("http_fuzzer", http_seeds())
    write("schedule_fuzzer", schedule_seeds())
    write("cli_fuzzer", cli_seeds())
    write("ws_fuzzer", ws_seeds())


if __name__ == "__main__":
    main()
