# Sourced by scripts/demo and scripts/test: makes sure the Debian
# packages they need are installed. Where some are missing and the
# machine lets us (root, or sudo without a password), installs them with
# apt-get and says so in one line; else names what is missing.
#
#   ensure_packages REQUIRED... [-- OPTIONAL...]
#
# A missing required package ends the script; a missing optional one is
# named, and the tests that need it say they were skipped and why.
ensure_packages() {
  local required=() optional=() missing=() missing_optional=() seen_dash=0 p
  for p in "$@"; do
    if [ "$p" = "--" ]; then seen_dash=1; continue; fi
    if [ "$seen_dash" = 1 ]; then optional+=("$p"); else required+=("$p"); fi
  done
  for p in "${required[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$p")
  done
  for p in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
      missing_optional+=("$p")
  done
  local all=("${missing[@]}" "${missing_optional[@]}")
  [ "${#all[@]}" -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo="sudo"
    else
      sudo="none"
    fi
  fi
  if [ "$sudo" != "none" ] && command -v apt-get >/dev/null 2>&1; then
    echo "$(basename "$0"): installing with apt-get: ${all[*]}"
    if DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq >/dev/null &&
       DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
         --no-install-recommends "${all[@]}" >/dev/null; then
      return 0
    fi
    echo "$(basename "$0"): apt-get could not install them" >&2
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "$(basename "$0"): missing Debian packages: ${missing[*]}" \
         "(install them as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "$(basename "$0"): missing Debian packages: ${missing_optional[*]};" \
       "the tests that need them are skipped" >&2
}
