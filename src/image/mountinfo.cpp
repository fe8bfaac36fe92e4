/*
 * Turns a snapshot's mount records into the JSON file kept under the target path, and refuses
 * images whose overlay options would exceed what the kernel takes. CheckMountableDepth estimates
 * the smallest possible size from the layer count alone, so it can run before any snapshot exists.
 * saveMountInfoToDisk runs once the chain is committed: it takes a short-lived view, measures the
 * real records, serializes them with MountsJSON and hands the text to WriteDurably. Both size
 * checks measure the Data of mount::ParseOptions against mount::kMaxMountData and report through
 * NotMountable.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/jsonw.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/url.h"
#include "image/pull.h"
#include "snapshots/store.h"

namespace korvane::image {

std::string MountsJSON(const std::vector<mount::Mount>& mounts) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& m : mounts) {
    w.BeginObject();
    w.Key("Type").String(m.Type);
    w.Key("Source").String(m.Source);
    w.Key("Target").String(m.Target);
    w.Key("Options");
    if (m.Options.empty()) {
      // A record without options gets null here, not an empty array, so readers of the file must
      // accept both null and an array.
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

// The refusal of records longer than the kernel takes; bytes is what the
// longest record needs (at least that much when atLeast).
base::Error NotMountable(size_t layers, const std::string& root, size_t bytes, bool atLeast) {
  return base::Wrap(registry::ErrUnsupportedImageFormat(),
                    base::Sprintf("Image of {} layers cannot be mounted from {}: its mount records need {}{} bytes "
                                  "of mount options, more than the {} bytes the kernel takes",
                                  static_cast<int64_t>(layers), root, atLeast ? "at least " : "",
                                  static_cast<int64_t>(bytes), static_cast<int64_t>(mount::kMaxMountData)));
}

// Writes data to path (created 0444 less the umask, or truncated), then
// flushes the file and its directory so the records outlive a power cut.
base::Error WriteDurably(const std::string& path, const std::string& data) {
  // With O_NOFOLLOW the open fails if the last path component is a symbolic link, so the write
  // cannot land in a file elsewhere.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (!fd) return base::PathError("open", path, errno);
  if (int e = base::WriteAll(fd.get(), data)) return base::PathError("write", path, e);
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  if (base::Error err = fd.Close()) return base::PathError("close", path, base::ErrnoOf(err));
  // Syncing the file does not by itself make its name durable; a newly created entry also needs
  // its directory flushed.
  const std::string dir = std::filesystem::path(path).parent_path();
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd && ::fsync(dfd.get()) != 0) return base::PathError("sync", dir, errno);
  return base::Error();
}

}  // namespace

base::Error CheckMountableDepth(const snapshots::Store& store, size_t layers, bool mountsActive) {
  if (layers < 2) return base::Error();  // a bind record
  // The shortest records the store can make: the layers' snapshots have
  // distinct ids, at best 1 to layers (the store's own form, see
  // Store::MountsFor; the final records are checked again before they are
  // written).
  const std::string snaps = store.Root() + "/snapshots/";
  // Builds the list from the highest id down to the lowest: lowerdir(1, 3) joins the paths of 3, 2
  // and 1 with colons. The index is unsigned, so from must be at least 1; with 0 the loop would
  // never end.
  auto lowerdir = [&](size_t from, size_t to) {
    std::string s = "lowerdir=";
    for (size_t id = to; id >= from; --id) {
      s += store.FsPath(static_cast<int64_t>(id));
      if (id > from) s += ':';
    }
    return s;
  };
  std::vector<std::string> view = store.ExtraOptions();
  view.push_back(lowerdir(1, layers));
  size_t need = mount::ParseOptions(view).Data.size();
  // An active snapshot spends one id on its own upper and work directories, so its lower list
  // starts at 2. Those two extra options can make it longer than the view, hence the larger of
  // both counts.
  if (mountsActive) {
    std::vector<std::string> active = store.ExtraOptions();
    active.push_back("workdir=" + snaps + "1/work");
    active.push_back("upperdir=" + store.FsPath(1));
    active.push_back(lowerdir(2, layers));
    need = std::max(need, mount::ParseOptions(active).Data.size());
  }
  if (need <= mount::kMaxMountData) return base::Error();
  return NotMountable(layers, store.Root(), need, true);
}

base::Error saveMountInfoToDisk(const base::Context& ctx, const std::string& image, const std::string& chainID,
                                const std::string& targetPath, snapshots::Store& store) {
  // The key depends on the chain ID alone, so a later call for the same chain meets a leftover
  // view under the same key and can clear it.
  const std::string viewKey = chainID + "-view-key";
  const std::string shown = base::RedactReference(image);
  auto view = store.View(ctx, viewKey, chainID);
  if (!view && base::IsAlreadyExists(view.error())) {
    // Left by a pull that was interrupted between taking and dropping it.
    log::Warnf("Removing stale view {} of chainID {} for image {}", viewKey, chainID, shown);
    // A failed removal is only logged, because the second View below then reports the error that
    // counts.
    if (base::Error rerr = store.Remove(ctx, viewKey)) {
      log::Warnf("Failed to remove stale view {}. Err {}", viewKey, rerr);
    }
    view = store.View(ctx, viewKey, chainID);
  }
  if (!view) {
    log::Errorf("Failed to get a view of chainID {} for image {}. Err {}", chainID, shown, view.error());
    return view.error();
  }
  // Only the returned records are used from here on, so the view can go before they are written. A
  // failure to drop it does not fail the save.
  if (base::Error err = store.Remove(ctx, viewKey)) {
    log::Errorf("Failed to remove snapshot/image {} associated with key {}. Err {}", shown, viewKey, err);
  }
  for (const auto& m : *view) {
    const size_t need = mount::ParseOptions(m.Options).Data.size();
    if (need <= mount::kMaxMountData) continue;
    size_t layers = 0;
    for (const auto& o : m.Options) {
      // Directories are separated by colons, so their number is one more than the colons:
      // "lowerdir=/a:/b:/c" has two and gives 3. The count only feeds the error text.
      if (o.rfind("lowerdir=", 0) == 0) layers = static_cast<size_t>(std::count(o.begin(), o.end(), ':')) + 1;
    }
    base::Error err = NotMountable(layers, store.Root(), need, false);
    log::Errorf("Failed to save mount info for image {} to path {}. Err {}", shown, targetPath, err);
    return err;
  }
  const std::string data = MountsJSON(*view);
  const std::string path = std::filesystem::path(targetPath + "/" + chainID).lexically_normal().string();
  // Normalizing keeps a trailing slash, as an empty chainID would leave: "/x/" becomes "/x", while
  // a lone "/" stays.
  std::string cleaned = path;
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (base::Error err = WriteDurably(cleaned, data)) {
    log::Errorf("Failed to save mount info for image {} to path {}. Err {}", shown, targetPath, err);
    return err;
  }
  return base::Error();
}

}  // namespace korvane::image
