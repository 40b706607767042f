#!/usr/bin/python3
"""mailhost against a real relay: Postfix (with dovecot SASL), Exim or OpenSMTPD.

    interop.py --server postfix|exim|opensmtpd --mailhost PATH --servers DIR [--results FILE]

The server gets its own configuration, spool, maildir and log in a scratch
folder, inside a network namespace of this run's own (so 465 and the other
ports are free and nothing else is reached). Every case runs mailhost with a
fresh store, then reads the server's log for the lines of that case: how each
session ended, and the patterns of interop_support.LOG_CHECKS.

Exit 0 when every case passed or was skipped, 1 with the reasons, 77 when
the server is not installed or the machine cannot run it.
"""
import argparse
import collections
import json
import os
import re
import shutil
import ssl
import smtplib
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import interop_cases  # noqa: E402
import interop_support as s  # noqa: E402
from server_exim import EximServer  # noqa: E402
from server_opensmtpd import OpenSmtpdServer  # noqa: E402
from server_postfix import PostfixServer  # noqa: E402

LOG_SETTLE = 1.5  # seconds for a server's log writer to catch up after a case


def make_server(name, work, certificates, servers_dir):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    if name == "postfix":
        return PostfixServer(folder, certificates)
    if name == "exim":
        return EximServer(folder, certificates, servers_dir)
    return OpenSmtpdServer(folder, certificates, servers_dir)


def tls_fault(server, ca_file):
    """The server's own TLS fault, when a plain TLS client cannot finish a
    handshake and EHLO with it; None when its TLS works."""
    context = ssl.create_default_context(cafile=ca_file)
    try:
        with smtplib.SMTP_SSL("localhost", s.SMTPS_PORT, context=context, timeout=10) as probe:
            probe.ehlo("probe.example.test")
    except (OSError, smtplib.SMTPException) as error:
        return "%s's TLS fails with Python's own client too (%s)" % (server.name, error)
    return None


def session_ends(server, text):
    """How each session of the log slice ended, as the server says it, with
    the varying parts (ids, ports, times) masked, and how often."""
    found = collections.Counter()
    for line in text.splitlines():
        match = re.search(server.session_end, line)
        if match:
            masked = re.sub(r"\b[0-9a-f]{16}\b|\[\d+\]|:\d{4,5}\b|\b\d+(\.\d+)?s\b", "*", match.group(0))
            found[masked.strip()] += 1
    return dict(found)


def log_findings(server, text):
    """check name -> the lines of the slice that show it."""
    findings = {}
    for name, _ in s.LOG_CHECKS:
        pattern = re.compile(server.log_patterns[name])
        lines = [line for line in text.splitlines() if pattern.search(line)]
        if lines:
            findings[name] = lines
    return findings


def run_case(name, function, server, options, work, ca_file, tls_broken):
    home = os.path.join(work, "cases", name)
    record = {"case": name, "server": server.name}
    if tls_broken and name in interop_cases.TLS_CASES:
        record.update(result="skip", note=tls_broken)
        return record
    mailhost = s.MailHost(options.mailhost, home, ca_file)
    case = interop_cases.Case(name, server, mailhost, home)
    log_start = server.log_size()
    started = time.monotonic()
    try:
        record["note"] = function(case)
        record["result"] = "pass"
    except s.Skip as reason:
        record.update(result="skip", note=str(reason))
    except s.Failure as reason:
        record.update(result="fail", note=str(reason))
    except Exception:  # a fault of the suite itself: report it like a failure
        record.update(result="fail", note=traceback.format_exc(limit=3))
    record["seconds"] = round(time.monotonic() - started, 1)
    time.sleep(LOG_SETTLE)
    text = server.log_text(log_start)
    record["session_ends"] = session_ends(server, text)
    findings = log_findings(server, text)
    record["log_findings"] = {name: lines[:3] + (["... %d lines" % len(lines)] if len(lines) > 3 else [])
                              for name, lines in findings.items()}
    strict = [name for name, enforced in s.LOG_CHECKS if enforced and name in findings]
    if strict and record["result"] == "pass":
        record.update(result="fail", note="the server logged %s: %s" % (
            ", ".join(strict), findings[strict[0]][0]))
    tail = mailhost.log_text().splitlines()
    record["mailhost_log_tail"] = tail[-4:]
    return record


def print_table(records, out):
    out.write("\n%-10s %-18s %-5s %6s  %s\n" % ("server", "case", "", "secs", "note"))
    for record in records:
        out.write("%-10s %-18s %-5s %6s  %s\n" % (record["server"], record["case"], record["result"],
                                                 record.get("seconds", ""), record.get("note", "")))
        for ending, count in record.get("session_ends", {}).items():
            out.write("%37s session end x%d: %s\n" % ("", count, ending))
        for name, lines in record.get("log_findings", {}).items():
            out.write("%37s log shows %s: %s\n" % ("", name, lines[0]))
        if record["result"] == "fail":
            for line in record.get("mailhost_log_tail", []):
                out.write("%37s mailhost: %s\n" % ("", line))
    passed = sum(1 for r in records if r["result"] == "pass")
    failed = sum(1 for r in records if r["result"] == "fail")
    skipped = sum(1 for r in records if r["result"] == "skip")
    out.write("\n%d passed, %d failed, %d skipped\n" % (passed, failed, skipped))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, choices=["postfix", "exim", "opensmtpd"])
    parser.add_argument("--mailhost", required=True)
    parser.add_argument("--servers", required=True, help="where scripts/unpack-servers unpacked Exim and OpenSMTPD")
    parser.add_argument("--results", help="write the records as JSON to this file")
    parser.add_argument("--case", action="append", choices=[name for name, _ in interop_cases.CASES],
                        help="run only this case (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    return parser.parse_args()


def run_suite(options, work):
    """The record of every case; raises Skip or Failure when the server
    cannot be had."""
    s.enter_private_network()
    certificates = s.Certificates(os.path.join(work, "certs"))
    server = make_server(options.server, work, certificates, options.servers)
    missing = server.missing()
    if missing:
        raise s.Skip(missing)
    server.prepare()
    records = []
    try:
        server.start()
        tls_broken = tls_fault(server, certificates.ca)
        for name, function in interop_cases.CASES:
            if options.case and name not in options.case:
                continue
            records.append(run_case(name, function, server, options, work, certificates.ca, tls_broken))
            print("%s %s: %s" % (server.name, name, records[-1]["result"]), flush=True)
    finally:
        try:
            server.shut_down()
        except Exception as error:  # noqa: BLE001 - reported; the records still count
            print("stopping %s: %s" % (server.name, error), file=sys.stderr)
    return records


def main():
    options = parse_args()
    # The servers run from other working folders (and re-execute themselves).
    options.servers = os.path.abspath(options.servers)
    options.mailhost = os.path.abspath(options.mailhost)
    work = tempfile.mkdtemp(prefix="mailagent-interop-%s-" % options.server)
    # The servers' own users traverse it to their folders.
    os.chmod(work, 0o755)
    try:
        records = run_suite(options, work)
    except s.Skip as reason:
        shutil.rmtree(work, ignore_errors=True)
        print("skipped: %s" % reason)
        return s.SKIPPED
    except s.Failure as reason:
        print("the suite could not run against %s: %s\nscratch folder kept: %s" % (options.server, reason, work),
              file=sys.stderr)
        return 1
    print_table(records, sys.stdout)
    if options.results:
        with open(options.results, "w") as out:
            json.dump(records, out, indent=1)
    failed = any(r["result"] == "fail" for r in records)
    if failed or options.keep:
        print("scratch folder kept: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
