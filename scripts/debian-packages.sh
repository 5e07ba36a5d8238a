# Sourced by the project's scripts: `need PACKAGE WITNESS` notes a Debian package as missing when
# WITNESS, a command or a file it provides, is not there; `install_needed` then installs them all
# through apt-get when run as root, or names them and fails. Packages may be noted and installed
# again after that, as a script learns what else it lacks.
needed=()
need() { [ -e "$2" ] || command -v "$2" >/dev/null 2>&1 || needed+=("$1"); }
install_needed() {
    [ ${#needed[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing: ${needed[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null || return 1
        needed=()
    else
        echo "Please install these Debian packages first: ${needed[*]}" >&2
        return 1
    fi
}
