# Shared steps of the set-up scripts: install missing packages, configure and build.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(build-essential cmake ninja-build ccache pkg-config libsqlite3-dev nlohmann-json3-dev
  libasio-dev libcurl4-openssl-dev libssl-dev nettle-dev libtomlplusplus-dev libavahi-core-dev libpcre2-dev
  libgtest-dev libgmock-dev sqlite3 python3 openssh-client openssh-server iproute2 openssl
  clang libclang-rt-14-dev)

install_missing_packages() {
  local missing=() pkg
  for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure DIR BUILD_TYPE TESTS(ON|OFF) [SANITIZE(ON|OFF)]
# The sanitized build is clang's, with coverage instrumentation and -O1: the same build then also
# serves the libFuzzer targets of scripts/fuzz, and its tests run faster.
configure() {
  local dir=$1 type=$2 tests=$3 sanitize=${4:-OFF}
  local options=(-DCMAKE_BUILD_TYPE="$type" -DMIVAK_TESTS="$tests" -DMIVAK_SANITIZE="$sanitize")
  if [ "$sanitize" = ON ]; then
    options+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIVAK_FUZZ=ON
      -DCMAKE_C_FLAGS_DEBUG=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-O1)
  fi
  cmake -S "$repo_root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
}

# build DIR BUILD_TYPE TESTS(ON|OFF) [SANITIZE(ON|OFF)]
build() {
  configure "$@"
  cmake --build "$1"
}
