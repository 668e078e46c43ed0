#!/usr/bin/env python3
"""Writes resources/texts/oss-licenses.txt: one line per library that Morrowdesk ships or
compiles in. Versions come from the installed Debian packages (dpkg-query) and, once the
front end has a lock file, from renderer/package-lock.json. Run it after changing a
dependency and commit the result."""

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "resources" / "texts" / "oss-licenses.txt"

# Debian package, SPDX expression, copyright holders (from the package's copyright file).
DEBIAN = [
    ("libsqlite3-0", "blessing", "D. Richard Hipp and the SQLite developers"),
    ("nlohmann-json3-dev", "MIT", "Niels Lohmann"),
    ("libcurl4", "curl", "Daniel Stenberg and contributors"),
    ("libssl3", "Apache-2.0", "The OpenSSL Project Authors"),
    ("libboost1.74-dev", "BSL-1.0", "Boost project contributors"),
    ("libmodest0", "LGPL-2.1-or-later", "Alexander Borisov"),
    ("libpcre2-8-0", "BSD-3-Clause WITH PCRE2-exception", "University of Cambridge; Philip Hazel"),
    ("libmuparser2v5", "MIT", "Ingo Berg"),
    ("libhowardhinnant-date-dev", "MIT", "Howard Hinnant"),
    ("libxlsxwriter4", "BSD-2-Clause", "John McNamara"),
    ("libminizip1", "Zlib", "Gilles Vollant; Even Rouault; Mathias Svensson"),
    ("zlib1g", "Zlib", "Jean-loup Gailly and Mark Adler"),
    ("libarchive13", "BSD-2-Clause", "Tim Kientzle and libarchive contributors"),
    ("liblzma5", "LicenseRef-public-domain", "Lasse Collin and the XZ Utils contributors"),
    ("libzstd1", "BSD-3-Clause OR GPL-2.0-only", "Yann Collet; Meta Platforms, Inc."),
    ("libbz2-1.0", "bzip2-1.0.6", "Julian R Seward"),
    ("libbrotli1", "MIT", "The Brotli Authors"),
    ("libspdlog1.10", "MIT", "Gabi Melman"),
    ("libfmt9", "MIT", "Victor Zverovich and fmt contributors"),
    ("libsecret-1-0", "LGPL-2.1-or-later", "Collabora Ltd; Red Hat Inc; Stef Walter"),
    ("libgtk-3-0", "LGPL-2.1-or-later", "The GTK Team and contributors"),
    ("libwebkit2gtk-4.1-0", "LGPL-2.0-or-later AND BSD-2-Clause", "Apple Inc; Igalia S.L.; the WebKit contributors"),
    ("libjavascriptcoregtk-4.1-0", "LGPL-2.0-or-later AND BSD-2-Clause", "Apple Inc; Igalia S.L.; the WebKit contributors"),
]

# npm package, version used until the front end's lock file names one, SPDX, authors.
NPM = [
    ("@angular/animations", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/cdk", "21.2.14", "MIT", "Google LLC"),
    ("@angular/common", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/compiler", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/core", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/forms", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/material", "21.2.14", "MIT", "Google LLC"),
    ("@angular/platform-browser", "21.2.27", "MIT", "angular (Google LLC)"),
    ("@angular/router", "21.2.27", "MIT", "angular (Google LLC)"),
    ("chart.js", "4.6.3", "MIT", "Chart.js Contributors"),
    ("chartjs-adapter-date-fns", "3.0.0", "MIT", "Chart.js Contributors"),
    ("chartjs-plugin-zoom", "2.2.0", "MIT", "Chart.js Contributors"),
    ("date-fns", "4.4.0", "MIT", "Sasha Koss; Lesha Koss"),
    ("hammerjs", "2.0.10", "MIT", "Jorik Tangelder"),
    ("marked", "18.4.1", "MIT", "Christopher Jeffrey"),
    ("rxjs", "7.8.2", "Apache-2.0", "Ben Lesh and contributors"),
    ("tslib", "2.9.1", "0BSD", "Microsoft Corp."),
]

PERMISSIVE = {"MIT", "0BSD", "Apache-2.0", "BSD-2-Clause", "BSD-3-Clause", "Zlib", "curl", "BSL-1.0",
              "bzip2-1.0.6", "ISC"}


def obligations(expression: str) -> str:
    codes = ["retain-copyright-and-license-notice"]
    if "Apache-2.0" in expression:
        codes += ["include-apache-2.0-text", "retain-notice-file-if-provided",
                  "mark-significant-modifications"]
    if "MPL" in expression:
        codes += ["keep-mpl-notice", "publish-modified-mpl-files-under-mpl"]
    if "OFL" in expression:
        codes += ["keep-ofl-notice", "respect-reserved-font-name-rules"]
    if "Unicode" in expression:
        codes.append("retain-unicode-notices")
    terms = expression.replace("(", " ").replace(")", " ").split()
    licenses = [t for t in terms if t not in ("AND", "OR", "WITH")]
    if any(t not in PERMISSIVE and t != "PCRE2-exception" for t in licenses):
        codes.append("review-upstream-license-text")
    return "; ".join(codes)


def debian_version(package: str) -> str:
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                         capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout:
        sys.exit(f"gen-oss-licenses: Debian package {package} is not installed")
    return out.stdout.strip()


def npm_versions() -> dict:
    lock = ROOT / "renderer" / "package-lock.json"
    if not lock.exists():
        return {}
    packages = json.loads(lock.read_text()).get("packages", {})
    return {k.removeprefix("node_modules/"): v.get("version") for k, v in packages.items()
            if k.startswith("node_modules/")}


def line(name: str, version: str, expression: str, authors: str) -> str:
    return (f"- {name}@{version} | license: {expression} | copyright/author: {authors}"
            f" | obligations: {obligations(expression)}")


def main() -> None:
    locked = npm_versions()
    out = ["Morrowdesk - Open-Source Software Licenses", "",
           "Backend libraries (Debian packages):"]
    out += [line(p, debian_version(p), lic, who) for p, lic, who in DEBIAN]
    out += ["", "Front-end libraries (npm packages):"]
    out += [line(p, locked.get(p) or ver, lic, who) for p, ver, lic, who in NPM]
    OUT.write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
