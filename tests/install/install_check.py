#!/usr/bin/python3
"""Uses an installed mailagent tree the way a user and a host developer do.

With --install-from BUILD the build is installed into a scratch prefix and
the tree is then moved, so nothing can lean on the build tree or on the
prefix it was installed under. With --prefix the tree already installed
there (the Debian package: /usr) is used as it is.

Then, through the installed files only: mailhost --version, a send to a
local aiosmtpd, and examples/minimal-host configured with find_package
against the installed kit, built and run against the same server; then the
same program built with the flags pkg-config gives.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STEP_LIMIT = 120  # seconds for any one command
RECIPIENT = "receiver@install.test"


def run(args, **kwargs):
    print("+ " + " ".join(args), flush=True)
    result = subprocess.run(args, capture_output=True, text=True, timeout=STEP_LIMIT, **kwargs)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (result.returncode, " ".join(args), result.stdout, result.stderr))
    return result


def expect(condition, what):
    if not condition:
        sys.exit("failed: " + what)


def start_server(work):
    out_dir = os.path.join(work, "received")
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(SOURCE, "tests/fixtures/aiosmtpd_server.py"),
         "--host", "127.0.0.1", "--port", "0", "--out-dir", out_dir],
        stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    expect(line.startswith("READY "), "aiosmtpd did not start")
    return server, int(line.split()[1]), out_dir


def received(out_dir):
    return [json.load(open(path)) for path in sorted(glob.glob(os.path.join(out_dir, "*.json")))]


def wait_for_messages(out_dir, count):
    for _ in range(100):
        if len(received(out_dir)) >= count:
            return received(out_dir)
        time.sleep(0.1)
    return received(out_dir)


def installed_tree(args, work):
    if args.prefix:
        return args.prefix
    staged = os.path.join(work, "staged")
    run(["cmake", "--install", args.install_from, "--prefix", staged])
    moved = os.path.join(work, "moved")
    shutil.move(staged, moved)
    return moved


def check_mailhost(mailhost, port, out_dir, env):
    version = run([mailhost, "--version"], env=env).stdout
    expect(version.startswith("mailhost "), "--version says: " + version)
    plugin_line = version.splitlines()[-1]
    tree = os.path.dirname(os.path.dirname(mailhost))
    expect(plugin_line.startswith("plug-in: " + tree + "/"), "the plug-in is not the tree's own: " + version)
    for name, value in [("Use Send Mailer", "true"), ("Server Name", "127.0.0.1"), ("Server Port", str(port))]:
        run([mailhost, "settings", "set", name, value], env=env)
    run([mailhost, "send", "--to", RECIPIENT, "--subject", "installed", "--body", "x", "--wait", "30"], env=env)
    messages = wait_for_messages(out_dir, 1)
    expect(len(messages) == 1 and messages[0]["rcpt_tos"] == [RECIPIENT], "server got %r" % messages)


def check_example(tree, port, out_dir, env, work):
    build = os.path.join(work, "example")
    configure = ["cmake", "-S", os.path.join(SOURCE, "examples/minimal-host"), "-B", build]
    if tree != "/usr":
        configure.append("-DCMAKE_PREFIX_PATH=" + tree)
    run(configure, env=env)
    run(["cmake", "--build", build], env=env)
    output = run([os.path.join(build, "minimal-host"), RECIPIENT], env=env).stdout
    expect("delivered" in output, "minimal-host says: " + output)
    expect(len(wait_for_messages(out_dir, 2)) == 2, "the example's message did not arrive")


def check_pkg_config(tree, port, out_dir, env, work):
    env = dict(env, PKG_CONFIG_PATH=glob.glob(os.path.join(tree, "lib", "*", "pkgconfig"))[0])
    flags = run(["pkg-config", "--cflags", "--libs", "mailagent"], env=env).stdout.split()
    plugin = run(["pkg-config", "--variable=plugin", "mailagent"], env=env).stdout.strip()
    expect(os.path.exists(plugin), "pkg-config names no plug-in: " + plugin)
    program = os.path.join(work, "minimal-host-pc")
    run(["c++", "-std=c++20", "-o", program, os.path.join(SOURCE, "examples/minimal-host/main.cpp"),
         '-DMAILAGENT_PLUGIN="%s"' % plugin] + flags, env=env)
    # pkg-config gives no run path: a tree outside the loader's folders is named to it.
    if tree != "/usr":
        env["LD_LIBRARY_PATH"] = os.path.dirname(env["PKG_CONFIG_PATH"])
    output = run([program, RECIPIENT], env=env).stdout
    expect("delivered" in output, "the pkg-config build says: " + output)
    expect(len(wait_for_messages(out_dir, 3)) == 3, "the pkg-config build's message did not arrive")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--install-from", metavar="BUILD_DIR")
    where.add_argument("--prefix")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="mailagent-install-") as work:
        tree = installed_tree(args, work)
        env = {key: value for key, value in os.environ.items() if not key.startswith("LD_")}
        env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
        env["HOME"] = work
        server, port, out_dir = start_server(work)
        try:
            check_mailhost(os.path.join(tree, "bin", "mailhost"), port, out_dir, env)
            check_example(tree, port, out_dir, env, work)
            check_pkg_config(tree, port, out_dir, env, work)
        finally:
            server.terminate()
            server.wait(timeout=10)
    print("installed tree works: " + tree)


if __name__ == "__main__":
    main()
