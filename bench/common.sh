# Shared by the bench/run-* scripts: the build folder, tools installed on
# demand, and a summary of repeated figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${BUILD_DIR:-$ROOT/build}/bin"
RUNS="${RUNS:-5}"

# Installs Debian packages that are missing (benchmark tools only).
need() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    # Servers are installed without being started: the benchmarks start their
    # own on loopback.
    local policy=/usr/sbin/policy-rc.d made_policy=""
    if [[ ! -e $policy ]]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
      $sudo chmod +x "$policy"
      made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    if [[ -n $made_policy ]]; then $sudo rm -f "$policy"; fi
  fi
}

# Reads numbers, one a line; prints "median M (min A, max B, spread S %)",
# the spread being (max - min) / median, with DECIMALS (1) after the point.
summary() {
  sort -g | awk -v d="${1:-1}" '{v[NR]=$1} END {
    if (NR == 0) { print "no figures"; exit }
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    f = "%." d "f"
    printf "median " f " (min " f ", max " f ", spread %.0f %%, %d runs)\n", m, v[1], v[NR], (m ? (v[NR]-v[1])*100/m : 0), NR }'
}

# Single-core rates of OpenSSL in MB/s for an EVP name: the 16 KiB column.
openssl_rate() {
  openssl speed -seconds 2 -bytes 16384 -evp "$1" 2>/dev/null |
    awk -v n="$1" 'tolower($1) == tolower(n) || index(tolower($0), tolower(n)) == 1 { r = $NF } END { sub(/k$/, "", r); printf "%.0f\n", r * 1000 / 1e6 }'
}
