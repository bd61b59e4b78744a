"""Builds the qarn package: the pure-Python modules of qarn/ and the _qarn
extension, made of the module's C sources (src/) and every source of the
Qarn codec (../qarn/), compiled into the one shared object. The metadata is
in pyproject.toml; the version is read here from ../qarn/qarn.h.

C++ sources get the codec's flags (C++20, -O3), C sources the module's
(GNU C11, -O2); every symbol but the module's entry point is hidden. The
sources are compiled in parallel on the processors this process may use
(QARN_BUILD_JOBS overrides the count).
"""

import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADER = os.path.join(ROOT, "qarn", "qarn.h")

if not os.path.isfile(HEADER):
    sys.exit(
        f"qarn: the codec's sources are not beside this folder ({HEADER} is missing): "
        "build from the python/ folder of a mulvex source tree"
    )


def library_version():
    """MAJOR.MINOR.PATCH from the QARN_VERSION_* macros of qarn.h."""
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    parts = []
    for key in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"^#define QARN_VERSION_{key} (\d+)", text, re.MULTILINE)
        if not found:
            sys.exit(f"qarn: no QARN_VERSION_{key} in {HEADER}")
        parts.append(found.group(1))
    return ".".join(parts)


def codec_sources():
    found = []
    for folder, _, files in os.walk(os.path.join(ROOT, "qarn")):
        found += [os.path.join(folder, name) for name in files if name.endswith(".cpp")]
    # setuptools takes only paths relative to this folder.
    return sorted(os.path.relpath(path, HERE) for path in found)


def xxhash_flags():
    """Compiler and linker flags of libxxhash, from pkg-config when it is there."""
    try:
        cflags = subprocess.run(
            ["pkg-config", "--cflags", "libxxhash"], capture_output=True, text=True, check=True
        ).stdout
        libs = subprocess.run(
            ["pkg-config", "--libs", "libxxhash"], capture_output=True, text=True, check=True
        ).stdout
        return shlex.split(cflags), shlex.split(libs)
    except (OSError, subprocess.CalledProcessError):
        return [], ["-lxxhash"]


XXHASH_CFLAGS, XXHASH_LIBS = xxhash_flags()
CXX_FLAGS = ["-std=c++20", "-O3", "-fvisibility=hidden", "-fvisibility-inlines-hidden"]
C_FLAGS = ["-std=gnu11", "-O2", "-fvisibility=hidden"]


def build_jobs():
    if os.environ.get("QARN_BUILD_JOBS"):
        return max(1, int(os.environ["QARN_BUILD_JOBS"]))
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class BuildExt(build_ext):
    """build_ext with flags per language and the sources compiled in parallel."""

    def build_extensions(self):
        compiler = self.compiler
        compile_one = compiler._compile

        def _compile(obj, src, ext, cc_args, extra_postargs, pp_opts):
            flags = CXX_FLAGS if src.endswith(".cpp") else C_FLAGS
            compile_one(obj, src, ext, cc_args, list(extra_postargs) + flags + XXHASH_CFLAGS, pp_opts)

        def compile_all(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                        extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs
            )
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                src, ext = build[obj]
                _compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            with ThreadPoolExecutor(max_workers=build_jobs()) as pool:
                list(pool.map(one, [obj for obj in objects if obj in build]))
            return objects

        compiler.compile = compile_all
        super().build_extensions()


module_sources = [os.path.join("src", name) for name in
                  ("module.c", "compressor.c", "decompressor.c", "frames.c")]

setup(
    version=library_version(),
    ext_modules=[
        Extension(
            "qarn._qarn",
            sources=module_sources + codec_sources(),
            include_dirs=[ROOT, os.path.join(HERE, "src")],
            depends=[HEADER],
            extra_link_args=XXHASH_LIBS + ["-pthread"],
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildExt},
)
