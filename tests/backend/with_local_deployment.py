#!/usr/bin/env python3
"""Runs a program against the local deployment, for tests.

    with_local_deployment.py NODE SERVE_MJS PROGRAM [ARG...]

Starts `NODE SERVE_MJS --lifetime 300` (the shipped functions on convex-test, on 127.0.0.1 at a port
it chooses), reads the port from its first line of standard output (waiting at most 60 s), runs
PROGRAM with every argument "{url}" replaced by http://127.0.0.1:<port> and VARNEL_AUTH_TOKEN set to a
token of this run, passes its output through, stops the deployment and exits with PROGRAM's status.
The deployment's own messages are shown only when PROGRAM fails.
"""
import os
import select
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    node, serve, program = argv[1], argv[2], argv[3:]
    log = tempfile.TemporaryFile()
    deployment = subprocess.Popen([node, serve, "--lifetime", "300"], stdout=subprocess.PIPE, stderr=log,
                                  stdin=subprocess.DEVNULL)
    status = 1
    try:
        ready, _, _ = select.select([deployment.stdout], [], [], 60)
        line = deployment.stdout.readline().decode().strip() if ready else ""
        if not line.isdigit():
            print(f"with_local_deployment.py: the local deployment did not give a port: {line!r}", file=sys.stderr)
            return 1
        url = f"http://127.0.0.1:{line}"
        env = dict(os.environ, VARNEL_AUTH_TOKEN=f"tok-example-{os.getpid()}")
        command = [part.replace("{url}", url) for part in program]
        status = subprocess.run(command, env=env, timeout=120).returncode
        return status
    finally:
        deployment.terminate()
        try:
            deployment.wait(timeout=10)
        except subprocess.TimeoutExpired:
            deployment.kill()
            deployment.wait()
        if status != 0:
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace"))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
