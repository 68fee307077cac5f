"""The README's set-up section, run as a person would paste it: every shell block that needs no agent
client and no second device runs with bash in a fresh home, with mivak installed there from the
build under test."""

import filecmp
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from mailbox_fixture import MIVAK_BIN, allowance

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SECTION = "## Setting it up"
NEEDS = re.compile(r"<!--\s*needs:\s*(.*?)\s*-->")


class Block:
    def __init__(self, language, text, needs, line):
        self.language = language
        self.text = text
        self.needs = needs  # what a `<!-- needs: ... -->` comment before the block names, else None
        self.line = line    # line number of the opening fence in README.md


def setup_section_blocks(readme):
    """The fenced blocks of the set-up section, in order."""
    lines = readme.splitlines()
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    blocks = []
    i = start + 1
    while i < end:
        if not lines[i].startswith("```"):
            i += 1
            continue
        opening = i
        previous = next((lines[j] for j in range(opening - 1, start, -1) if lines[j].strip()), "")
        marker = NEEDS.fullmatch(previous.strip())
        i += 1
        body = []
        while lines[i] != "```":
            body.append(lines[i])
            i += 1
        blocks.append(Block(lines[opening][3:].strip(), "\n".join(body) + "\n",
                            marker.group(1) if marker else None, opening + 1))
        i += 1
    return blocks


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


class ReadmeSetupTest(unittest.TestCase):
    def setUp(self):
        if not MIVAK_BIN:
            self.skipTest("MIVAK_BIN is not set")
        with open(README, encoding="utf-8") as f:
            self.blocks = setup_section_blocks(f.read())
        self.home = tempfile.mkdtemp(prefix="mivak-readme-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.installed = os.path.join(self.home, ".local", "bin", "mivak")
        # The README's `~/.local` prefix is inside the fresh home; its bin folder comes first, as
        # Debian's ~/.profile puts it, so every later block runs the installed copy.
        self.env = {
            "HOME": self.home,
            "PATH": os.path.dirname(self.installed) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
        }

    def run_block(self, block):
        text = block.text
        if "cmake --install" in text:
            # The README installs from scripts/demo's build; the test installs the build it tests.
            self.assertIn("build-release", text)
            build_dir = os.path.dirname(os.path.realpath(MIVAK_BIN))
            text = text.replace("build-release", shlex.quote(build_dir))
        run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=self.home, env=self.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=allowance(60))
        self.assertEqual(run.returncode, 0,
                         f"README.md line {block.line}:\n{block.text}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}")
        return run.stdout

    def check_install(self):
        self.assertTrue(filecmp.cmp(self.installed, MIVAK_BIN, shallow=False))
        installed = [os.path.relpath(os.path.join(folder, name), self.home)
                     for folder, _, names in os.walk(self.home) for name in names]
        self.assertEqual(installed, [os.path.join(".local", "bin", "mivak")])
        found = subprocess.run(["bash", "-c", "command -v mivak"], env=self.env, capture_output=True, text=True)
        self.assertEqual(found.stdout.strip(), self.installed)

    def check_mcp_answers(self, stdout):
        answers = {message["id"]: message for message in json_lines(stdout)}
        self.assertEqual(answers[1]["result"]["serverInfo"]["name"], "mivakorum")
        self.assertEqual([tool["name"] for tool in answers[2]["result"]["tools"]], ["mivak"])

    def check_export(self, stdout):
        directory = json_lines(stdout)[-1]
        self.assertTrue(directory["profiles"])
        self.assertTrue(all(p["binding_state"] == "current" for p in directory["profiles"]))

    def test_every_block_without_a_client_or_second_device_succeeds_in_order(self):
        ran = []
        for block in self.blocks:
            if block.language != "sh" or block.needs is not None:
                continue
            stdout = self.run_block(block)
            ran.append(block.text)
            if "cmake --install" in block.text:
                self.check_install()
            if "tools/list" in block.text:
                self.check_mcp_answers(stdout)
            if "catalog export" in block.text:
                self.check_export(stdout)
        # A misplaced marker must not quietly leave the main steps untested.
        for step in ("cmake --install", "--delivery pull", "tools/list", "catalog publish", "catalog export"):
            self.assertTrue(any(step in text for text in ran), f"no block that runs {step!r} was run")

    def test_untested_blocks_say_what_they_need_and_every_example_parses(self):
        for block in self.blocks:
            with self.subTest(line=block.line):
                self.assertIn(block.language, ("sh", "json", ""))
                if block.needs is not None:
                    self.assertEqual(block.language, "sh")
                    self.assertTrue(block.needs)
                if block.language == "sh":
                    syntax = subprocess.run(["bash", "-n"], input=block.text, capture_output=True, text=True)
                    self.assertEqual(syntax.returncode, 0, syntax.stderr)
                if block.language == "json":
                    json.loads(block.text)


if __name__ == "__main__":
    unittest.main()
