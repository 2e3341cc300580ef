# shellcheck shell=bash
# What the QEMU guests of the tests share (tests/uart/run-guest.sh,
# tests/windows/run-guest.sh): QEMU and busybox from Debian's packages, and
# the vmlinuz of Debian's cloud kernel, downloaded and never installed. Sourced;
# the sourcing script defines say() and sets apt_log (where apt's output goes).

guest_kernel_package=linux-image-cloud-amd64

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# As root apt drops to its sandbox user, which cannot write into a build folder.
apt_download_options=()
[ "$(id -u)" -eq 0 ] && apt_download_options=(-o APT::Sandbox::User=root)

# Installs those of the named packages that are missing.
guest_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq >>"$apt_log" 2>&1 &&
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$apt_log" 2>&1
}

# The versioned image package the meta package depends on, from the package lists.
guest_kernel_image_package() {
  apt-cache depends "$guest_kernel_package" 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# Prints the path of the cached vmlinuz in the folder $1, downloading it
# first when needed; prints nothing when there is none to be had.
guest_fetch_kernel() {
  local cache=$1
  mkdir -p "$cache"
  local image
  image=$(guest_kernel_image_package)
  if [ -z "$image" ]; then
    as_root apt-get update -qq >>"$apt_log" 2>&1 || true
    image=$(guest_kernel_image_package)
  fi
  if [ -z "$image" ]; then
    # No package lists to ask: a kernel fetched earlier still serves.
    local cached
    cached=$(ls -t "$cache"/*.vmlinuz 2>/dev/null | head -n 1) || true
    [ -n "$cached" ] && echo "$cached"
    return 0
  fi
  local vmlinuz=$cache/$image.vmlinuz
  if [ ! -s "$vmlinuz" ]; then
    say "downloading $image (only its vmlinuz is kept)" >&2
    local download
    download=$(mktemp -d "$cache/download.XXXXXX")
    if ! (cd "$download" && apt-get download -qq "${apt_download_options[@]}" "$image" >>"$apt_log" 2>&1); then
      # Lists older than the archive name a version it no longer has.
      as_root apt-get update -qq >>"$apt_log" 2>&1 || true
      (cd "$download" && apt-get download -qq "${apt_download_options[@]}" "$image" >>"$apt_log" 2>&1) || {
        rm -rf "$download"
        return 0
      }
    fi
    if dpkg-deb --fsys-tarfile "$download"/*.deb | tar -xO --wildcards './boot/vmlinuz-*' >"$vmlinuz.part" &&
      [ -s "$vmlinuz.part" ]; then
      mv "$vmlinuz.part" "$vmlinuz"
      find "$cache" -name '*.vmlinuz' ! -path "$vmlinuz" -delete
    else
      rm -f "$vmlinuz.part"
    fi
    rm -rf "$download"
  fi
  [ -s "$vmlinuz" ] && echo "$vmlinuz"
  return 0
}

# Copies a program or library into the guest's root $1 at its own path, and
# the shared libraries it needs; debugging information stays behind.
guest_copy_program() {
  local root=$1 file=$2
  local dest=$root$file
  [ -e "$dest" ] && return 0
  mkdir -p "$(dirname "$dest")"
  objcopy --strip-debug "$file" "$dest"
  local lib
  for lib in $(ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    if [ ! -e "$root$lib" ]; then
      mkdir -p "$(dirname "$root$lib")"
      cp -L "$lib" "$root$lib"
    fi
  done
}
