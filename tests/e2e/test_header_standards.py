"""pelk_time.h builds without a warning in every language standard an application
may use: C99, C11 and C17 with -pedantic, and C++11 to C++20, with GCC and
clang. Compile only: the readers' behaviour is tested elsewhere."""

import os
import shutil
import subprocess
import unittest

from harness import REPO_ROOT

READERS = os.path.join(REPO_ROOT, "readers")
# Programs that call every function of the header: the segment example and pelkd-time.
SOURCES = [os.path.join(REPO_ROOT, "examples", "pelk_time_segment.c"), os.path.join(READERS, "pelkd_time.c")]
C_STANDARDS = ("c99", "c11", "c17")
CXX_STANDARDS = ("c++11", "c++14", "c++17", "c++20")
WARNINGS = ["-pedantic", "-Wall", "-Wextra", "-Werror"]


class HeaderStandardsTest(unittest.TestCase):
    def compile(self, compiler, language, standard, source):
        command = [compiler, "-std=" + standard] + WARNINGS + ["-O2", "-I", READERS, "-x", language,
                                                               "-c", "-o", os.devnull, source]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr

    def test_header_compiles_cleanly_in_every_standard(self):
        compilers = [(c, cxx) for c, cxx in (("gcc", "g++"), ("clang", "clang++")) if shutil.which(c)]
        self.assertTrue(compilers, "no C compiler")
        for c, cxx in compilers:
            cases = [(c, "c", std, source) for std in C_STANDARDS for source in SOURCES]
            # pelkd-time is C only; the example is also valid C++.
            if shutil.which(cxx):
                cases += [(cxx, "c++", std, SOURCES[0]) for std in CXX_STANDARDS]
            for compiler, language, standard, source in cases:
                with self.subTest(compiler=compiler, standard=standard, source=os.path.basename(source)):
                    self.assertEqual(self.compile(compiler, language, standard, source), (0, ""))


if __name__ == "__main__":
    unittest.main()
