# SPDX-License-Identifier: LGPL-2.1-or-later
"""kavo-ctl's manual page, the reference of every command and option, against
what kavo-ctl itself takes (its usage text)."""
import os
import re
import subprocess
import unittest

SOURCE = os.environ["KAVO_SOURCE_DIR"]
KAVO_CTL = os.environ.get("KAVO_CTL")  # unset where kavo-ctl is not built (no OpenCV)
PAGE = os.path.join(SOURCE, "tools", "kavo-ctl", "kavo-ctl.1")


def plain(roff):
    """The page's words without troff's font changes and escaped hyphens."""
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-")


def usage_words(usage):
    """(commands, options) that a usage text lists."""
    commands, options = set(), set()
    section = None
    for line in usage.split("\n"):
        if line in ("commands:", "options:"):
            section = line
        elif section and re.match(r"^  \S", line):
            head = line.split("  ")[1]
            if section == "commands:":
                commands.add(head.split()[0])
            options.update(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", head))
    return commands, options


class Manual(unittest.TestCase):
    def test_usage_words(self):
        usage = ("usage: kavo-ctl [-s SERIAL] COMMAND\n\ncommands:\n"
                 "  list [--json]            every camera\n"
                 "  snap [--raw] FILE        one frame (--raw: its bytes)\n"
                 "                           more of it\n\noptions:\n"
                 "  -s, --serial SERIAL      the camera\n  --caps CAPS              the caps\n")
        self.assertEqual(usage_words(usage),
                         ({"list", "snap"}, {"--json", "--raw", "-s", "--serial", "--caps"}))

    @unittest.skipUnless(KAVO_CTL, "kavo-ctl is not built")
    def test_the_page_names_every_command_and_option_kavo_ctl_takes(self):
        result = subprocess.run([KAVO_CTL, "--help"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        commands, options = usage_words(result.stdout)
        self.assertIn("record", commands)
        self.assertIn("--mode", options)
        with open(PAGE) as f:
            page = plain(f.read())
        section = page.split("\n.SH COMMANDS\n")[1].split("\n.SH ")[0]
        # Each command is the first word of a .TP entry's tag.
        commands_described = set(re.findall(r"^\.TP\n(?:\.B[IR]? )?(\w+)", section, re.M))
        for command in sorted(commands):
            with self.subTest(command=command):
                self.assertIn(command, commands_described)
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertRegex(page, r"(?<![\w-])%s(?![\w-])" % re.escape(option))


if __name__ == "__main__":
    unittest.main()
