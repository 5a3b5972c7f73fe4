"""The relay package's shape: every module imports on its own in a fresh interpreter (an import
loop fails there for the module that starts it), and no module takes another's private names."""

import ast
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR

PACKAGE = os.path.join(RELAY_DIR, "relay")


def package_modules():
    """(dotted name, path) of every module of the package."""
    found = []
    for folder, folders, files in os.walk(PACKAGE):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                parts = os.path.relpath(path[:-3], RELAY_DIR).split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                found.append((".".join(parts), path))
    return found


def private_reaches(path, modules):
    """Where the module at `path` names a private name of another relay module: `from relay.x import
    _y`, or `_y` taken from a relay module it imported."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    imported = set()  # local names bound to relay modules
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "relay":
            for alias in node.names:
                if alias.name.startswith("_") and not alias.name.startswith("__"):
                    found.append("%d: from %s import %s" % (node.lineno, node.module, alias.name))
                elif "%s.%s" % (node.module, alias.name) in modules:
                    imported.add(alias.asname or alias.name)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "relay":
                    imported.add(alias.asname or "relay")
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")
                and isinstance(node.value, ast.Name) and node.value.id in imported):
            found.append("%d: %s.%s" % (node.lineno, node.value.id, node.attr))
    return found


class PackageTest(unittest.TestCase):
    def test_every_module_imports_on_its_own(self):
        for name, _ in package_modules():
            with self.subTest(name):
                done = subprocess.run([sys.executable, "-c", "import " + name], cwd=RELAY_DIR,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_no_module_takes_another_modules_private_names(self):
        modules = {name for name, _ in package_modules()}
        for name, path in package_modules():
            with self.subTest(name):
                self.assertEqual(private_reaches(path, modules), [])


if __name__ == "__main__":
    unittest.main()
