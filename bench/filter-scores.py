#!/usr/bin/python3
"""Scores of SpamAssassin and rspamd for the message table, ours beside
what Python's email package composes from the same inputs.

usage: MAILAGENT_FILTER_CASES_DIR=DIR build/dev/bin/test_mime_filters
       bench/filter-scores.py DIR

The test leaves in DIR our messages as the server received them (NAME.eml),
their inputs (cases.json) and the filters' verdicts (verdicts.jsonl). This
script composes each case with email.message.EmailMessage (policy SMTP, a
Date and a Message-ID from email.utils, attachments typed by mimetypes),
has them judged the same way (tests/fixtures/filter_judge.py in a private
network namespace) and prints one row per case.
"""
import base64
import email.policy
import email.utils
import json
import mimetypes
import os
import subprocess
import sys
from email.headerregistry import Address
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
JUDGE = os.path.join(HERE, "..", "tests", "fixtures", "filter_judge.py")


def text(value, latin1):
    raw = base64.b64decode(value)
    return raw.decode("latin-1" if latin1 else "utf-8")


def mailbox(pair, latin1):
    name = text(pair[0], latin1).strip()
    if len(name) >= 2 and name[0] == name[-1] == '"':
        name = name[1:-1]
    local, _, domain = pair[1].partition("@")
    return Address(display_name=name, username=local, domain=domain)


def compose(case):
    latin1 = case["latin1"]
    message = EmailMessage(policy=email.policy.SMTP)
    sender = mailbox(case["from"][0], latin1)
    message["From"] = sender
    message["Reply-To"] = sender.addr_spec
    message["To"] = [mailbox(m, latin1) for m in case["to"]]
    if case["cc"]:
        message["Cc"] = [mailbox(m, latin1) for m in case["cc"]]
    message["Date"] = email.utils.formatdate(localtime=True)
    message["Message-ID"] = email.utils.make_msgid(domain=sender.domain)
    message["Subject"] = text(case["subject"], latin1)
    body = text(case["body"], latin1).replace("\r\n", "\n").replace("\r", "\n")
    message.set_content(body)
    if case["html"]:
        message.add_alternative(text(case["html"], latin1), subtype="html")
    for name, content in case["files"]:
        filename = text(name, latin1)
        kind = mimetypes.guess_type(filename)[0] or "application/octet-stream"
        maintype, subtype = kind.split("/")
        message.add_attachment(base64.b64decode(content), maintype=maintype, subtype=subtype, filename=filename)
    return message.as_bytes()


def read_verdicts(lines):
    verdicts = {}
    for line in lines:
        if line.strip():
            verdict = json.loads(line)
            verdicts[(verdict["name"], verdict["filter"])] = verdict
    return verdicts


def score(verdicts, name, filter_name):
    verdict = verdicts.get((name, filter_name))
    if verdict is None or "error" in verdict:
        return "n/a"
    return "%.1f" % verdict["score"]


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "cases.json")) as f:
        cases = json.load(f)
    with open(os.path.join(folder, "verdicts.jsonl")) as f:
        ours = read_verdicts(f)
    python_dir = os.path.join(folder, "python")
    os.makedirs(python_dir, exist_ok=True)
    for case in cases:
        with open(os.path.join(python_dir, case["id"] + ".eml"), "wb") as f:
            f.write(compose(case))
    judged = subprocess.run(["unshare", "-rn", sys.executable, JUDGE, python_dir], capture_output=True,
                            timeout=600, check=True)
    theirs = read_verdicts(judged.stdout.decode().splitlines())
    print("| case | SpamAssassin: ours | Python | rspamd: ours | Python |")
    print("|---|---|---|---|---|")
    for case in cases:
        name = case["id"]
        print(f"| {name} | {score(ours, name, 'spamassassin')} | {score(theirs, name, 'spamassassin')} "
              f"| {score(ours, name, 'rspamd')} | {score(theirs, name, 'rspamd')} |")


if __name__ == "__main__":
    main()
