"""The command lines of the Python tools: a mistake is one line naming it and pointing at --help, as
the C++ programs put it, not the whole usage."""

import argparse


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "%s: %s (see %s --help)\n" % (self.prog, message, self.prog))
