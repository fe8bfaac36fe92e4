/*
 * Saves the mounts of an unpacked image as a JSON file named after its chain ID in the target
 * directory. saveMountInfoToDisk takes a temporary view of the chain in the snapshot store, drops
 * it once the mounts are known, and hands the text from mountsJSON to writeDurably.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/jsonw.h"
#include "base/log.h"
#include "imgregistry/pull.h"
#include "snapshots/store.h"

namespace korvane::imgregistry {

// Keeps the order of mounts and options; a mount without options gets null, not [].
std::string mountsJSON(const std::vector<mount::Mount>& mounts) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& m : mounts) {
    w.BeginObject();
    w.Key("Type").String(m.Type);
    w.Key("Source").String(m.Source);
    w.Key("Target").String(m.Target);
    w.Key("Options");
    if (m.Options.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& o : m.Options) w.String(o);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

// Writes data to path (created 0444 less the umask, or truncated), then
// flushes the file and its directory so the records outlive a power cut.
base::Error writeDurably(const std::string& path, const std::string& data) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. Mode 0444
  // affects later opens, so this descriptor can still write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t off = 0;
  // write may accept fewer bytes than asked, so off advances by what was taken; an interrupted
  // call is retried from the same offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathError("sync", path, e);
  }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  // Flushing the file alone does not guarantee that its directory entry survives a crash.
  const std::string dir = std::filesystem::path(path).parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return base::PathError("sync", dir, e);
  }
  return base::Error();
}

}  // namespace

// The view key depends only on the chain ID, so a leftover view collides with the next one; it is
// removed and the view retried once.
base::Error saveMountInfoToDisk(const base::Context& ctx, const std::string& image, const std::string& chainID,
                                const std::string& targetPath, snapshots::Store& store) {
  const std::string viewKey = chainID + "-view-key";
  auto view = store.View(ctx, viewKey, chainID);
  if (!view && base::IsAlreadyExists(view.error())) {
    // Left by a pull that was interrupted between taking and dropping it.
    log::Warnf("Removing stale view %s of chainID %s for image %s", viewKey, chainID, image);
    if (base::Error rerr = store.Remove(ctx, viewKey)) {
      log::Warnf("Failed to remove stale view %s. Err %v", viewKey, rerr);
    }
    view = store.View(ctx, viewKey, chainID);
  }
  if (!view) {
    log::Errorf("Failed to get a view of chainID %s for image %s. Err %v", chainID, image, view.error());
    return view.error();
  }
  // Only the mount list is needed, so the view goes before the file is written. A failed removal
  // is just logged, and the next call for this chain clears it as stale.
  if (base::Error err = store.Remove(ctx, viewKey)) {
    log::Errorf("Failed to remove snapshot/image %s associated with key %s. Err %v", image, viewKey, err);
  }
  const std::string data = mountsJSON(*view);
  const std::string path = std::filesystem::path(targetPath + "/" + chainID).lexically_normal().string();
  std::string cleaned = path;
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (base::Error err = writeDurably(cleaned, data)) {
    log::Errorf("Failed to save mount info for image %s to path %s. Err %v", image, targetPath, err);
    return err;
  }
  return base::Error();
}

}  // namespace korvane::imgregistry
