#!/usr/bin/python3
"""Writes a plain ISO 9660 image of a folder tree with pycdlib, whose layout of directories
differs from genisoimage's and xorriso's.

usage: pycdlib_image.py TREE IMAGE

Names are kept as they are, which suits the benchmark's trees (D00/S000/FILE00.DAT): upper case,
8.3 and at most 8 levels. Needs Debian's python3-pycdlib.
"""
import os
import sys

import pycdlib


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    tree, image = sys.argv[1:]
    iso = pycdlib.PyCdlib()
    iso.new(interchange_level=1)
    for folder, subfolders, files in os.walk(tree):
        subfolders.sort()
        inside = os.path.relpath(folder, tree)
        prefix = "" if inside == "." else "/" + inside.replace(os.sep, "/")
        for name in subfolders:
            iso.add_directory(prefix + "/" + name)
        for name in sorted(files):
            iso.add_file(os.path.join(folder, name), prefix + "/" + name + ";1")
    iso.write(image)
    iso.close()


if __name__ == "__main__":
    main()
