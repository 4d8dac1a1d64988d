#!/usr/bin/env bash
# Installs what Pelmar needs from Debian's packages and npm's registry.
#
#   tools/install-deps.sh           # the runtime set and the test set (make test)
#   tools/install-deps.sh runtime   # only what building and running the service needs (make run)
#
# The runtime set builds the programs and gives the service what it starts
# (git, ripgrep, the esbuild binary, fetched with curl from npm's registry and
# checked against the lock file: no Node.js or npm). The test set adds
# GoogleTest, Google Benchmark, the PostgreSQL server, Chromium, Python for the
# smoke test, Node.js 20 and the npm peers of the tests, and WebKitGTK with
# xdotool and ImageMagick for the desktop program (built with the tests) and its
# window tests, and Go with hashicorp's yamux and gorilla's WebSocket for the
# tunnel's peer (built offline with the tests). Idempotent: packages already present are skipped; apt runs only
# when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

set_name=${1:-test}
case "$set_name" in
  runtime | test) ;;
  *)
    echo "usage: tools/install-deps.sh [runtime | test]" >&2
    exit 2
    ;;
esac

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libpugixml-dev libsqlite3-dev libpq-dev libre2-dev
  libcli11-dev libhowardhinnant-date-dev libtomlplusplus-dev libyaml-cpp-dev libstb-dev libgumbo-dev
  libarchive-dev libcrypt-dev libicu-dev
  libmozjs-102-dev
  tzdata media-types xdg-utils ripgrep curl
  ca-certificates # the trusted roots that https and wss addresses are checked against
)
# chromium-sandbox: Chromium's setuid sandbox, which an ordinary user's
# browser needs where it cannot make user namespaces (a chroot, a container);
# as root the browser is started without its sandbox.
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql python3 chromium chromium-sandbox xvfb
  util-linux iproute2
  libwebkit2gtk-4.1-dev xdotool imagemagick
  pebble # the ACME certificate authority of the domain tests, on loopback
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  libarchive-tools # bsdtar: lists move bundles in tests, the peer of the bundle benchmark
  tmux # a terminal for the command line's password prompt in tests
)
if [ "$set_name" = test ]; then PKGS+=("${TEST_PKGS[@]}"); fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js of at least 20 runs the tools and test peers (the protocol SDKs, MCP
# servers, the real Claude Code and Codex). Where the machine has none, or an
# older one (Debian 12's own is 18), Node 20 and npm come from npm's registry
# into the build tree (build/node, from the lock file in tools/node); Debian's
# npm, installed here when npm is missing, fetches them.
node_major() { command -v "$1" >/dev/null && "$1" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
node_dir=build/node
node_bin=$node_dir/bin
own_node=""
if [ "$set_name" = test ] && (($(node_major node) < 20)); then
  own_node=1
fi
# npm fetches Node.js 20 and the test peers (the test set only).
if [ "$set_name" = test ]; then command -v npm >/dev/null || missing+=(npm); fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -n "$own_node" ]; then
  lock=tools/node/package-lock.json
  if [ ! -f "$node_dir/node_modules/.package-lock.json" ] || [ "$lock" -nt "$node_dir/node_modules/.package-lock.json" ]; then
    echo "installing Node.js 20 and npm into $node_dir"
    mkdir -p "$node_dir"
    cp tools/node/package.json "$lock" "$node_dir/"
    (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    # The programs' own folder (older npm links no program named node).
    mkdir -p "$node_bin"
    for n in "$node_dir"/node_modules/node-linux-*/bin/node; do
      [ -x "$n" ] && ln -sfn "../${n#"$node_dir"/}" "$node_bin/node"
    done
    ln -sfn ../node_modules/npm/bin/npm-cli.js "$node_bin/npm"
    ln -sfn ../node_modules/npm/bin/npx-cli.js "$node_bin/npx"
  fi
  if (($(node_major "$node_bin/node") < 20)); then
    echo "Node.js 20 did not install into $node_dir" >&2
    exit 1
  fi
fi
# The tests put build/node's programs first on PATH (cmake/pelmar.cmake); so does the rest of this step.
PATH=$PWD/$node_bin:$PATH

# npm ci in a folder of the tree, from its committed lock file, when the lock
# is newer than what is installed there (the arguments after the first three
# go to npm). Without npm it fails under CI, saying what needs it, and warns
# otherwise.
npm_ci_in() {
  local dir=$1 needs=$2 warning=$3
  shift 3
  if command -v npm >/dev/null; then
    local installed=$dir/node_modules/.package-lock.json
    if [ ! -f "$installed" ] || [ "$dir/package-lock.json" -nt "$installed" ]; then
      (cd "$dir" && npm ci "$@" --no-audit --no-fund --loglevel=error)
    fi
  elif [ "${CI:-}" = "true" ]; then
    echo "npm is missing: $needs" >&2
    exit 1
  else
    echo "warning: npm is missing; $warning" >&2
  fi
}

# The esbuild binary of function bundles and page compiles: the platform's own
# binary package at the version pinned in tools/esbuild/package-lock.json,
# fetched with curl from npm's registry and checked against the lock file's
# integrity hash before anything of it is unpacked (no install scripts, no
# npm). It lands where npm would put it, tools/esbuild/node_modules/@esbuild/<platform>.
# (A subshell, so that its temporary folder goes on every way out.)
install_esbuild() (
  local arch
  case "$(uname -m)" in
    x86_64 | amd64) arch=x64 ;;
    aarch64 | arm64) arch=arm64 ;;
    *)
      echo "warning: no esbuild package for $(uname -m); set PELMAR_ESBUILD to an esbuild program" >&2
      return 0
      ;;
  esac
  local name="@esbuild/linux-$arch" lock=tools/esbuild/package-lock.json
  local dest="tools/esbuild/node_modules/$name"
  # "node_modules/@esbuild/linux-x64": { "version": "…", "integrity": "sha512-…", … }
  local pinned
  pinned=$(awk -v key="\"node_modules/$name\":" '
    $1 == key { inside = 1; next }
    inside && $1 == "\"version\":" { gsub(/[",]/, "", $2); version = $2 }
    inside && $1 == "\"integrity\":" { gsub(/[",]/, "", $2); integrity = $2 }
    inside && /^    }/ { print version, integrity; exit }' "$lock")
  local version=${pinned%% *} integrity=${pinned#* }
  case "$integrity" in
    sha512-*) ;;
    *)
      echo "$lock gives no sha512 integrity for $name" >&2
      exit 1
      ;;
  esac
  if [ -x "$dest/bin/esbuild" ] && [ "$("$dest/bin/esbuild" --version 2>/dev/null)" = "$version" ]; then return 0; fi

  local registry=${npm_config_registry:-https://registry.npmjs.org}
  local url="${registry%/}/$name/-/linux-$arch-$version.tgz"
  echo "fetching esbuild $version ($url)"
  local tmp
  tmp=$(mktemp -d tools/esbuild/.fetch.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  if ! curl -fsSL --retry 3 -o "$tmp/package.tgz" "$url"; then
    if [ "${CI:-}" = "true" ]; then
      echo "esbuild cannot be fetched from $url" >&2
      exit 1
    fi
    echo "warning: esbuild could not be fetched from $url; local functions cannot be bundled" >&2
    return 0
  fi
  local want got
  want=$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  got=$(sha512sum "$tmp/package.tgz" | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$got" ]; then
    echo "the esbuild package from $url does not match the integrity hash in $lock; nothing was installed" >&2
    exit 1
  fi
  tar -xzf "$tmp/package.tgz" -C "$tmp" --no-same-owner
  mkdir -p "$(dirname "$dest")"
  rm -rf "$dest"
  mv "$tmp/package" "$dest"
)
install_esbuild

[ "$set_name" = test ] || exit 0

# The packages previewed pages load from their ES-module CDN, served by the
# browser tests from a loopback stand-in (no install scripts run).
npm_ci_in tests/pagecdn "the browser tests need the page packages" "the browser tests will be skipped" \
  --ignore-scripts

# The Node peers of the due benchmark (bench/schedules): better-sqlite3 builds
# its addon from source against the installed Node's headers, so nothing
# prebuilt is fetched.
npm_ci_in bench/schedules "the due benchmark's Node peers need npm" "the due benchmark will run without its Node peers" \
  --build-from-source --nodedir="$(dirname "$(dirname "$(command -v node)")")"

# Independent protocol peers of the interop tests.
npm_ci_in tests/interop "the interop tests need Node.js 20 and npm" "the interop tests will be skipped"

# The real Claude Code and Codex programs of the peers test, at the versions
# pinned in tests/peers, into the build tree (build/peers); no install scripts
# run. The lock file is copied there only when it changed, so an unchanged one
# installs nothing.
mkdir -p build/peers
for f in package.json package-lock.json; do
  cmp -s "tests/peers/$f" "build/peers/$f" || cp "tests/peers/$f" "build/peers/$f"
done
# A program that no longer answers its pinned version (changed in place) is
# installed again.
pinned=$(sed -n 's/.*"@anthropic-ai\/claude-code": "\([^"]*\)".*/\1/p' tests/peers/package.json)
for claude in build/peers/node_modules/@anthropic-ai/claude-code-linux-*/claude; do
  [ -x "$claude" ] || continue
  case "$(timeout 30 "$claude" --version 2>/dev/null)" in
    "$pinned "*) ;;
    *) rm -f build/peers/node_modules/.package-lock.json ;;
  esac
done
npm_ci_in build/peers "the peers test needs Claude Code and Codex from npm" "the peers test will be skipped" \
  --ignore-scripts
