#!/usr/bin/env python3
"""Builds a small program that carries a folder with tv_embed_folder, then changes the folder
between builds (never configuring by hand) and checks what the program carries each time."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HEADER = """#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
namespace tarveloquin::api {
struct UiTree {
  std::map<std::string, std::string_view, std::less<>> files;
};
}  // namespace tarveloquin::api
"""

MAIN = """#include <cstdio>
#include "api/ui.hpp"
namespace tarveloquin::api { const UiTree* EmbeddedUi(); }
int main() {
  const tarveloquin::api::UiTree* t = tarveloquin::api::EmbeddedUi();
  if (t == nullptr) { std::puts("(none)"); return 0; }
  for (const auto& [name, bytes] : t->files) {
    std::printf("%s=%.*s\\n", name.c_str(), static_cast<int>(bytes.size()), bytes.data());
  }
}
"""

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(embed_check CXX)
set(CMAKE_CXX_STANDARD 20)
include(cmake/EmbedFolder.cmake)
add_executable(show main.cpp)
target_include_directories(show PRIVATE include)
tv_embed_folder(show tarveloquin::api::EmbeddedUi ${PROJECT_SOURCE_DIR}/ui/out)
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--compiler", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="ui_embed_") as top:
        os.makedirs(os.path.join(top, "cmake"))
        for name in ("EmbedFolder.cmake", "embed_folder_script.cmake"):
            shutil.copy(os.path.join(args.source, "cmake", name), os.path.join(top, "cmake", name))
        write(os.path.join(top, "include/api/ui.hpp"), HEADER)
        write(os.path.join(top, "main.cpp"), MAIN)
        write(os.path.join(top, "CMakeLists.txt"), PROJECT)
        build = os.path.join(top, "build")
        out = os.path.join(top, "ui/out")
        env = dict(os.environ, CCACHE_DISABLE="1")
        subprocess.run([args.cmake, "-G", "Ninja", "-S", top, "-B", build,
                        f"-DCMAKE_CXX_COMPILER={args.compiler}"],
                       check=True, stdout=subprocess.DEVNULL, env=env)

        def carried():
            r = subprocess.run([args.cmake, "--build", build], capture_output=True, text=True, env=env)
            if r.returncode != 0:
                sys.exit(f"build failed:\n{r.stdout}\n{r.stderr}")
            return subprocess.run([os.path.join(build, "show")], capture_output=True, text=True,
                                  check=True).stdout.splitlines()

        failures = []

        def expect(step, want):
            got = carried()
            if got != want:
                failures.append(f"{step}: carried {got}, want {want}")

        expect("no folder", ["(none)"])
        write(os.path.join(out, "index.html"), "a")
        expect("folder made after configuring", ["index.html=a"])
        write(os.path.join(out, "index.html"), "b")
        expect("file changed", ["index.html=b"])
        write(os.path.join(out, "_next/static/x.js"), "c")
        expect("file added", ["_next/static/x.js=c", "index.html=b"])
        os.remove(os.path.join(out, "_next/static/x.js"))
        expect("file removed", ["index.html=b"])
        shutil.rmtree(out)
        expect("folder removed", ["(none)"])
        if failures:
            sys.exit("\n".join(failures))
        print("ok")


if __name__ == "__main__":
    main()
