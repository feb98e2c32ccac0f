"""pip install . builds the Python module through the project's CMake build.

Offline, with Debian's python3-setuptools and pybind11 and nothing fetched:

    python3 -m pip install . --no-build-isolation

The extension is the build's own quenlo_python target (with its stubs), made in a CMake build folder under
build-pip/ (QUENLO_CMAKE_BUILD_DIR names an existing build folder to use instead); its type
stubs, quenlo.pyi, go beside it, and as the stub-only package quenlo-stubs for mypy."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent


def version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\s*quenlo\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        given = os.environ.get("QUENLO_CMAKE_BUILD_DIR")
        build = pathlib.Path(given).resolve() if given else SOURCE / "build-pip" / "cmake"
        if not (build / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DQUENLO_BUILD_TESTS=OFF",
                            "-DQUENLO_BUILD_BENCH=OFF", "-DQUENLO_BUILD_TOOLS=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = str(self.parallel or os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "quenlo_python_stubs", "-j",
                        jobs],
                       check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = build / "python" / target.name
        if not built.exists():
            sys.exit(f"setup.py: the CMake build made no {built}: is it for this Python "
                     f"({sys.executable})?")
        shutil.copyfile(built, target)
        shutil.copyfile(build / "python" / "quenlo.pyi", target.parent / "quenlo.pyi")
        # The stub-only package, where mypy looks in site-packages.
        stubs = target.parent / "quenlo-stubs"
        stubs.mkdir(exist_ok=True)
        shutil.copyfile(build / "python" / "quenlo-stubs" / "__init__.pyi", stubs / "__init__.pyi")


setup(
    name="quenlo",
    version=version(),
    description="Watch and drive an I2C bus through a serial-port bus adapter",
    long_description=(SOURCE / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    ext_modules=[CMakeExtension("quenlo")],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake build folder given, else in build-pip/ of the source tree.
    options={"build": {"build_base": str(pathlib.Path(os.environ["QUENLO_CMAKE_BUILD_DIR"]) /
                                         "pip-build") if os.environ.get("QUENLO_CMAKE_BUILD_DIR")
                       else "build-pip"}},
    zip_safe=False,
)
