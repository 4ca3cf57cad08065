# Shared by the scripts: installs what a fresh Debian machine lacks.
vls_packages=(cmake ninja-build g++ clang libsqlite3-dev libgtest-dev libgmock-dev
              googletest libbenchmark-dev pkg-config)

vls_install_missing() {
  local missing=()
  for p in "${vls_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
}

# VLS_JOBS caps parallel build and test jobs on a shared machine.
vls_jobs() { if [ -n "${VLS_JOBS:-}" ]; then echo "$VLS_JOBS"; else nproc 2>/dev/null || echo 4; fi; }
