#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it installs what is
# missing; as any other user it installs nothing, prints the apt-get line that would, and
# fails so that the caller stops.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config   # the build
  libcrypt-dev                             # password hashes (crypt_r)
  bsd-mailx                                # the mail program (account passwords, error reports)
  genisoimage wodim growisofs dvd+rw-tools cdrdao  # the disc tools (mkisofs, cdrecord, DVD, copy)
  sox mpg123 vorbis-tools                  # the audio decoders
  lame                                     # MP3 test inputs (the Ogg ones come from oggenc)
  libisofs-dev xorriso                     # the verify tool's reader; tests read burnt discs
  googletest libgtest-dev libgmock-dev     # the tests
  clang-format clang-tidy git              # the style checks
  clang                                    # the lock annotations (-Wthread-safety)
  libclang-rt-14-dev                       # libFuzzer and the sanitizers for clang (fuzz/)
  nodejs chromium                          # the browser tests (tests/browser; npm comes with nodejs)
)

# The browser tests drive Debian's chromium with playwright-core, at the version the lock file
# names; playwright never downloads a browser of its own here.
browser_tests() {
  local dir=tests/browser
  if [ ! -d "$dir/node_modules/playwright-core" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
}
cd "$(dirname "$0")/.."

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  browser_tests
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. As root, run:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
browser_tests
