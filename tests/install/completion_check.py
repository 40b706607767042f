#!/usr/bin/python3
"""The bash completion offers what mailhost itself knows: every command of
`mailhost help`, every setting of `mailhost settings list`, and the options
of a command as `mailhost help COMMAND` lists them."""
import os
import re
import subprocess
import sys
import tempfile

COMPLETION, MAILHOST = sys.argv[1], sys.argv[2]


def complete(*words):
    """What the completion offers after `mailhost WORDS...` with the last word being typed."""
    script = ('source "$1"; shift; COMP_WORDS=(mailhost "$@"); COMP_CWORD=$#; _mailhost; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "-c", script, "check", COMPLETION, *words],
                            capture_output=True, text=True, timeout=30, check=True)
    return set(line for line in result.stdout.splitlines() if line)


def mailhost(*args, env):
    return subprocess.run([MAILHOST, *args], capture_output=True, text=True, timeout=30, env=env).stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_CONFIG_HOME=home)
        usage = mailhost("help", env=env)
        commands = set(re.findall(r"^  (\S+) ", usage.split("commands:")[1], re.M))
        # The name column ends where two spaces start the kind.
        settings = set(re.split(r"\s{2,}", line)[0] for line in mailhost("settings", "list", env=env).splitlines())
        send_options = set(re.findall(r"(--[a-z-]+)", mailhost("help", "send", env=env))) - {"--help"}

    offered = complete("")
    if not commands <= offered:
        failures.append("commands not offered: %s" % sorted(commands - offered))
    names = set(name.strip('"') for name in complete("settings", "set", ""))
    if names != settings:
        failures.append("setting names offered %s, mailhost has %s" % (sorted(names), sorted(settings)))
    if complete("settings", "get", "Serv") != {'"Server Name"', '"Server Port"'}:
        failures.append("a typed prefix is not completed to the quoted names")
    missing = send_options - complete("send", "--")
    if missing:
        failures.append("send options not offered: %s" % sorted(missing))
    for failure in failures:
        print("completion: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
