/*
 * Wraps a command line so that it runs under unshare -m and a shell script, which sets up mounts
 * in the new namespace before it starts the program. The functions only build argument lists; the
 * caller runs them, except for the probe in privateMountSkipReason, which runs one itself to learn
 * whether mounting works here.
 */
#include "support/private_mount.h"

#include "support/child_process.h"

namespace support {
namespace {

// Exits 97 when the mount cannot be made, so that a probe tells it apart
// from the program's own failure.
constexpr const char* kScript =
    "dir=$1; seed=$2; state=$3; shift 3\n"
    "mount -t tmpfs -o size=256k tmpfs \"$dir\" || exit 97\n"
    "if [ -n \"$seed\" ]; then cp -a \"$seed\"/. \"$dir\"/ || exit 97; fi\n"
    "case $state in\n"
    "  ro) mount -o remount,ro \"$dir\" || exit 97 ;;\n"
    "  full) cat /dev/zero > \"$dir/.filler\" 2>/dev/null; [ -s \"$dir/.filler\" ] || exit 97 ;;\n"
    "esac\n"
    "exec \"$@\"\n";

// Exits 97 when the view cannot be made, 96 when the run left /dev/null or
// /dev/stdout other than they were.
constexpr const char* kDevicesScript =
    "dev=$(mktemp -d) || exit 97\n"
    "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$dev\" || exit 97\n"
    "for node in null zero full random urandom tty; do cp -a /dev/$node \"$dev\"/ || exit 97; done\n"
    "ln -s /proc/self/fd \"$dev/fd\" && ln -s /proc/self/fd/0 \"$dev/stdin\" &&\n"
    "  ln -s /proc/self/fd/1 \"$dev/stdout\" && ln -s /proc/self/fd/2 \"$dev/stderr\" || exit 97\n"
    "mkdir \"$dev/pts\" \"$dev/shm\" && mount --bind /dev/pts \"$dev/pts\" && mount --bind /dev/shm \"$dev/shm\" ||\n"
    "  exit 97\n"
    "ln -s pts/ptmx \"$dev/ptmx\" && mount --move \"$dev\" /dev && rmdir \"$dev\" || exit 97\n"
    "\"$@\"\n"
    "status=$?\n"
    "if [ ! -c /dev/null ] || [ ! -L /dev/stdout ]; then echo 'the run replaced a file of /dev' >&2; exit 96; fi\n"
    "exit $status\n";

}  // namespace

std::vector<std::string> withPrivateDevices(const std::vector<std::string>& argv) {
  // The word after the script becomes $0, so argv starts at $1. This script runs the program
  // without exec because it must check /dev afterwards.
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kDevicesScript, "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// The script mounts before it copies, so a seed inside the folder would be hidden by the mount,
// and one that does not fit into the tmpfs ends the run with 97.
std::vector<std::string> withPrivateMount(const std::filesystem::path& folder, MountState state,
                                          const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& seed) {
  // The order must match dir, seed and state in the script, which then shifts three words away.
  // Without a seed an empty word keeps the place.
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kScript, "sh", folder.string(),
                                      seed ? seed->string() : "", state == MountState::readOnly ? "ro" : "full"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::optional<std::string> privateMountSkipReason() {
  if (!std::filesystem::exists("/usr/bin/unshare")) return "no /usr/bin/unshare";
  const std::filesystem::path probe = std::filesystem::temp_directory_path();
  // Covers the real temporary folder, but only in the probe's own namespace. As /bin/true
  // succeeds, a nonzero status comes from the setup, and its error output becomes the reason.
  const ChildResult run = runChild(withPrivateMount(probe, MountState::full, {"/bin/true"}));
  if (run.exitStatus != 0)
    return "cannot mount a private file system here (unshare -m and mount -t tmpfs): " + run.standardError;
  return std::nullopt;
}

}  // namespace support
