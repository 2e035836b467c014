"""Builds the extension sam7sim._sam7sim with CMake for `pip install .`.

sim/python is configured as a project of its own (the simulator's libraries
and the module, not the whole tree) for the interpreter that runs pip; it
needs cmake, a C++20 compiler, pybind11 and libdw (tools/install-deps).
Extra CMake arguments: the environment variable SAM7SIM_CMAKE_ARGS.
"""
import os
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "sam7sim-cmake"))
        os.makedirs(build_dir, exist_ok=True)
        configure = [
            "cmake", "-S", os.path.join(ROOT, "sim", "python"), "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
        ] + shlex.split(os.environ.get("SAM7SIM_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = str(min(os.cpu_count() or 2, 6))
        subprocess.run(["cmake", "--build", build_dir, "--target", "sam7sim_python", "-j", jobs], check=True)
        built = os.path.join(build_dir, "python", "sam7sim", os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    packages=["sam7sim"],
    package_dir={"sam7sim": "sim/python/sam7sim"},
    package_data={"sam7sim": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("sam7sim._sam7sim", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
