#!/usr/bin/env python3
"""A stand-in coding agent for black-box tests, started inside a tab through
a symlink named `claude` or `vexlet-agent` (the kernel names the process
after the file it executed).

Configuration comes from the directory in FAKE_AGENT_DIR:
- it writes its pid to `pid`;
- `session` holds the session id (default "s1"), `lines` the transcript
  lines to write to $HOME/.claude/projects/<cwd mapped>/<session>.jsonl;
- it serves <session>.sock beside the transcript: a greeting, then the line
  it reads is recorded byte for byte in `received`, then the reply chosen by
  `mode`: "done" (progress, a blank line and a non-object frame first, an
  ignored done after, the exchange appended to the transcript), "error",
  "close" or "garbage".
Uses the Python standard library only."""

import json
import os
import re
import socket
import sys

HERE = os.environ["FAKE_AGENT_DIR"]


def read(name, default=""):
    try:
        with open(os.path.join(HERE, name)) as f:
            return f.read()
    except OSError:
        return default


def main():
    # /usr/bin/env runs the interpreter by its own name; take the link's name
    # back, as the real agent program has it.
    with open("/proc/self/comm", "w") as f:
        f.write(os.path.basename(sys.argv[0]))
    with open(os.path.join(HERE, "pid.tmp"), "w") as f:
        f.write(str(os.getpid()))
    session = read("session", "s1").strip() or "s1"
    folder = os.path.join(os.environ["HOME"], ".claude", "projects", re.sub(r"[^A-Za-z0-9]", "-", os.getcwd()))
    os.makedirs(folder, exist_ok=True)
    transcript = os.path.join(folder, session + ".jsonl")
    with open(transcript, "w") as f:
        f.write(read("lines"))
    sock_path = os.path.join(folder, session + ".sock")
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(4)
    os.rename(os.path.join(HERE, "pid.tmp"), os.path.join(HERE, "pid"))
    while True:
        conn, _ = srv.accept()
        with conn:
            conn.sendall(b'{"hello":"fake"}\n')
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            with open(os.path.join(HERE, "received"), "wb") as f:
                f.write(data)
            mode = read("mode", "done").strip()
            if mode == "close":
                continue
            if mode == "garbage":
                conn.sendall(b"not json at all\n")
                continue
            if mode == "error":
                conn.sendall(b'{"kind":"error","message":"busy"}\n')
                continue
            text = json.loads(data)["text"]
            reply = "echo: " + text
            conn.sendall(b'{"kind":"progress"}\n\n[1,2]\n' +
                         json.dumps({"kind": "done", "text": reply}).encode() + b"\n" +
                         b'{"kind":"done","text":"ignored"}\n')
            with open(transcript, "a") as f:
                f.write(json.dumps({"type": "user", "message": {"content": text}}) + "\n")
                f.write(json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": reply}]}}) + "\n")


if __name__ == "__main__":
    sys.exit(main())
