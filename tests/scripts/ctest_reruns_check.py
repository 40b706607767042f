"""scripts/ctest-reruns against ctest's own output: a real run of three
tests, one flaky, one steady, one broken, under --repeat until-pass:3."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "scripts", "ctest-reruns")
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(reruns NONE)
enable_testing()
add_test(NAME Suite.FlakyOnce COMMAND sh -c "test -e mark || {{ touch mark; exit 1; }}")
add_test(NAME "Each/Case.Named  # GetParam() = a.b" COMMAND true)
add_test(NAME Suite.Broken COMMAND false)
"""
LIMIT = 60


def expect(condition, what):
    if not condition:
        sys.exit("failed: " + what)


def main():
    with tempfile.TemporaryDirectory(prefix="ctest-reruns-") as work:
        with open(os.path.join(work, "CMakeLists.txt"), "w") as project:
            project.write(PROJECT.format())
        build = os.path.join(work, "build")
        subprocess.run(["cmake", "-S", work, "-B", build], check=True, capture_output=True, timeout=LIMIT)
        run = subprocess.run(["ctest", "--repeat", "until-pass:3"], cwd=build, capture_output=True,
                             text=True, timeout=LIMIT)
        expect(run.returncode != 0, "the broken test did not fail ctest")
        log = os.path.join(work, "ctest.log")
        with open(log, "w") as out:
            out.write(run.stdout)
        summary = subprocess.run([SCRIPT, log], capture_output=True, text=True, timeout=LIMIT, check=True).stdout
    lines = summary.splitlines()
    expect(lines[0] == "2 test(s) needed a rerun:", summary)
    expect("  #1 Suite.FlakyOnce: passed at run 2 of 2" in lines, summary)
    expect("  #3 Suite.Broken: failed all 3 runs" in lines, summary)
    expect("Each/Case" not in summary, "a test that passed at once was named: " + summary)

    clean = subprocess.run([SCRIPT, "/dev/null"], capture_output=True, text=True, timeout=LIMIT, check=True)
    expect(clean.stdout.strip() == "No test needed a rerun.", clean.stdout)
    print("ctest-reruns names what was rerun")


if __name__ == "__main__":
    main()
