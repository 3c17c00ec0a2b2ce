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
  ignored done after, the exchange appended to the transcript), "error"
  (with a message), "error-bare" (without one), "done-bare" (without text),
  "close", "garbage" (a line that is not JSON) or "slow [SECONDS]" (a done
  after that long, 35 s unless given);
- `argv` receives its command-line words as a JSON list;
- run as `claude`, it plays the agent's hooks: for each [event, payload]
  pair of the JSON list in `hooks` it runs `<FAKE_AGENT_QV> claude-hook
  EVENT` (default `quorvane-headless`) with the payload as JSON on standard
  input, and appends {"event", "code", "stdout", "stderr"} to `hooks.jsonl`.
Uses the Python standard library only."""

import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.environ["FAKE_AGENT_DIR"]


def read(name, default=""):
    try:
        with open(os.path.join(HERE, name)) as f:
            return f.read()
    except OSError:
        return default


def run_hooks():
    """Runs the configured hook commands in order, as the agent would."""
    qv = os.environ.get("FAKE_AGENT_QV", "quorvane-headless")
    hooks = json.loads(read("hooks", "[]") or "[]")
    for event, payload in hooks:
        proc = subprocess.run([qv, "claude-hook", event], input=json.dumps(payload).encode(),
                              capture_output=True, timeout=30)
        with open(os.path.join(HERE, "hooks.jsonl"), "a") as f:
            f.write(json.dumps({"event": event, "code": proc.returncode,
                                "stdout": proc.stdout.decode("utf-8", "replace"),
                                "stderr": proc.stderr.decode("utf-8", "replace")}) + "\n")


def reply_frames(mode, text):
    """The frames sent after the prompt; None means close at once."""
    if mode == "close":
        return None
    if mode == "garbage":
        return b"not json at all\n"
    if mode == "error":
        return b'{"kind":"error","message":"busy"}\n'
    if mode == "error-bare":
        return b'{"kind":"error"}\n'
    if mode == "done-bare":
        return b'{"kind":"done"}\n'
    if mode.startswith("slow"):
        words = mode.split()
        time.sleep(float(words[1]) if len(words) > 1 else 35.0)
        return json.dumps({"kind": "done", "text": "slow: " + text}).encode() + b"\n"
    return (b'{"kind":"progress"}\n\n[1,2]\n' + json.dumps({"kind": "done", "text": "echo: " + text}).encode() +
            b"\n" + b'{"kind":"done","text":"ignored"}\n')


def main():
    # /usr/bin/env runs the interpreter by its own name; take the link's name
    # back, as the real agent program has it.
    name = os.path.basename(sys.argv[0])
    with open("/proc/self/comm", "w") as f:
        f.write(name)
    with open(os.path.join(HERE, "argv"), "w") as f:
        json.dump(sys.argv[1:], f)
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
    if name == "claude":
        run_hooks()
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
            try:
                text = json.loads(data)["text"]
            except (ValueError, KeyError, TypeError):
                text = ""
            frames = reply_frames(mode, text)
            if frames is None:
                continue
            # The exchange is in the transcript before the reply ends it, so
            # whoever reads the transcript after the reply finds it there.
            if mode == "done":
                with open(transcript, "a") as f:
                    f.write(json.dumps({"type": "user", "message": {"content": text}}) + "\n")
                    f.write(json.dumps({"type": "assistant",
                                        "message": {"content": [{"type": "text", "text": "echo: " + text}]}}) + "\n")
            conn.sendall(frames)


if __name__ == "__main__":
    sys.exit(main())
