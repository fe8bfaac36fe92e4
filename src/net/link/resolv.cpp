/*
 * Builds and writes the resolver file and parses DNS server texts. WriteResolvConf replaces the
 * whole file, so the options line has to be appended again after each such rewrite.
 */
#include "net/link/resolv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace korvane::net::link {

const std::string EtcResolvConfFile = "/etc/resolv.conf";

base::Error WriteWholeFile(const std::string& path, const std::string& text, unsigned mode) {
  // The old content is gone from here on, so a later failure can leave the file empty or partly
  // written. mode counts only when the file is created, less the umask.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::PathError("open", path, errno);
  if (int e = base::WriteAll(fd.get(), text)) return base::PathError("write", path, e);
  // /proc and similar files refuse fsync (EINVAL): nothing to flush there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return base::PathError("sync", path, errno);
  // Closed by hand, as an error found at close would otherwise go unreported.
  if (auto err = fd.Close()) return base::PathError("close", path, base::ErrnoOf(err));
  return base::Error();
}

base::Error WriteResolvConf(const std::vector<base::IP>& servers, const std::vector<std::string>& search) {
  std::string text;
  for (const auto& s : servers) text += "nameserver " + s.String() + "\n";
  if (!search.empty()) {
    text += "search";
    for (const auto& d : search) text += " " + d;
    text += "\n";
  }
  return WriteWholeFile(EtcResolvConfFile, text, 0644);
}

base::Error ConfigureDNSResolvOptions(const std::string& path, int attempts) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  // The leading newline keeps the options apart from a last line that has no newline of its own.
  // Each call adds another line.
  std::string line = "\noptions attempts:" + std::to_string(attempts);
  if (int e = base::WriteAll(fd.get(), line)) return base::PathError("write", path, e);
  return base::Error();  // a close failure is ignored
}

base::Result<std::vector<base::IP>> ParseDNSServers(const std::vector<std::string>& servers) {
  std::vector<base::IP> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    auto ip = base::IP::Parse(s);
    if (!ip) return base::Wrapf(base::ErrInvalidIPAddrFormat(), "Invalid DNS server IP {}", s);
    out.push_back(*ip);
  }
  return out;
}

}  // namespace korvane::net::link
