"""A morrowdesk process with a private home, run headless (browser host) and reached through its
bridge with the Bearer token, for the whole-process benchmarks."""
import json
import os
import secrets
import socket
import subprocess
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class App:
    """One morrowdesk process with a private home, reached through its bridge."""

    def __init__(self, binary, work, wait_for_banner=True, extra_env=None, prefix=()):
        self.port = free_port()
        self.token = secrets.token_hex(32)
        home = os.path.join(work, "home")
        env = dict(os.environ)
        for var, sub in (("HOME", ""), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_RUNTIME_DIR", "run")):
            env[var] = os.path.join(home, sub)
            os.makedirs(env[var], exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(MORROWDESK_HOST="browser", MORROWDESK_BRIDGE_PORT=str(self.port),
                   MORROWDESK_BRIDGE_TOKEN=self.token)
        env.update(extra_env or {})
        self.log = open(os.path.join(work, "app.log"), "wb")
        self.proc = subprocess.Popen([*prefix, binary], env=env, stdout=subprocess.PIPE,
                                     stderr=self.log)
        if not wait_for_banner:
            return
        deadline = time.time() + 30
        line = b""
        while b"is running at" not in line:
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("morrowdesk did not start; see " + self.log.name)
            line = self.proc.stdout.readline()

    def call_raw(self, command, args=None, timeout=600):
        """The answer's bytes as the bridge sent them."""
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/ipc/{command}", data=json.dumps(args or {}).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.read()

    def call(self, command, args=None, timeout=600):
        return json.loads(self.call_raw(command, args, timeout))

    def resident_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        try:
            self.call("quit_app", timeout=10)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
