// The overlay snapshot store on a target directory T:
//
//   T                  0700  store root (created with its parents)
//   T/metadata.db      0600  SQLite database of the snapshots; an exclusive
//                            lock on it is held while the store is open
//   T/snapshots        0700  one directory per snapshot
//   T/snapshots/<id>         <id> = the database's sequence number
//   T/snapshots/<id>/fs 0755 content (overlay upper directory)
//   T/snapshots/<id>/work 0711 overlay work directory (active snapshots only)
//
// A snapshot's directory is made as "new-XXXXXX" and renamed to <id> once
// its record exists; removed snapshots are renamed to "rm-<id>" before their
// record goes. Leftovers of both, and directories no record names, are
// removed when the store opens, before the store makes anything new on the
// disk (a disk that a failed or killed writer filled gets its room back
// first; see OpenOptions for active snapshots).
//
// Durability: Commit flushes the target file system (syncfs) before it writes
// the commit record, so a committed snapshot never lacks content after a
// power cut. The database runs with a rollback journal and synchronous=FULL.
//
// Locking: the exclusive lock is an flock(2) on metadata.db taken before the
// database is opened, so a second store on the same directory (in this or
// another process) waits until the first is closed, or until the context of
// its Open ends. Within one store a mutex serialises the operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "mount/mount.h"

struct sqlite3;

namespace korvane::snapshots {

enum class Kind { Unknown = 0, View = 1, Active = 2, Committed = 3 };
std::string KindName(Kind k);

struct Info {
  snapshots::Kind Kind = snapshots::Kind::Unknown;
  std::string Name;    // key
  std::string Parent;  // key of the parent, "" for none
  int64_t Created = 0;  // Unix nanoseconds
  int64_t Updated = 0;
};

struct OpenOptions {
  // Active snapshots whose key begins with this belong to no running writer
  // once the store is open (its lock is exclusive): Open removes them, with
  // the other leftovers. "" removes none.
  std::string RemoveActivePrefix;
};

class Store {
 public:
  // Opens (creating as needed) the store rooted at root. Fails when root's
  // file system does not report directory-entry types. Waits while another
  // store holds root; when ctx ends first, fails with ctx's error.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& root,
                                                   const OpenOptions& opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Not-found error (base::IsNotFound) when no snapshot has that key.
  base::Result<Info> Stat(const base::Context& ctx, const std::string& key);
  // A new active snapshot on parent ("" for none; it must be committed).
  // Already-exists error (base::IsAlreadyExists) when key is taken.
  base::Result<std::vector<mount::Mount>> Prepare(const base::Context& ctx, const std::string& key,
                                                  const std::string& parent);
  // A new read-only view of parent.
  base::Result<std::vector<mount::Mount>> View(const base::Context& ctx, const std::string& key,
                                               const std::string& parent);
  // Mount records of an existing active snapshot or view.
  base::Result<std::vector<mount::Mount>> Mounts(const base::Context& ctx, const std::string& key);
  // Flushes the file system, then turns the active snapshot key into the
  // committed snapshot name.
  base::Error Commit(const base::Context& ctx, const std::string& name, const std::string& key);
  struct CommitOptions {
    // Stack the snapshot on this committed parent as it is committed: for
    // one prepared without a parent, whose content was written without the
    // layers below (the pull unpacks layers side by side and commits them
    // in chain order). The record then names the parent as if the snapshot
    // had been prepared on it.
    std::string Parent;
    // The caller flushed the file system (Sync) after the content was
    // written: the commit does not flush again. Lets one flush cover
    // several snapshots committed one after the other.
    bool Synced = false;
  };
  base::Error Commit(const base::Context& ctx, const std::string& name, const std::string& key,
                     const CommitOptions& opts);
  // Flushes the target file system (syncfs).
  base::Error Sync();
  // Removes a snapshot without children: its record, then its directory.
  // The content of an active snapshot or a view, on which nothing depends,
  // goes first, so that a full disk has room for the database's journal.
  base::Error Remove(const base::Context& ctx, const std::string& key);
  // Every snapshot, by id.
  base::Result<std::vector<Info>> List(const base::Context& ctx);
  // Closes the database and releases the lock; later calls fail.
  base::Error Close();

  const std::string& Root() const { return root_; }
  // Extra overlay options decided at open ("userxattr", "index=off").
  const std::vector<std::string>& ExtraOptions() const { return extraOptions_; }
  // Content directory of the snapshot with that id.
  std::string FsPath(int64_t id) const;
  // Content directory of the snapshot with that key.
  base::Result<std::string> ContentDir(const base::Context& ctx, const std::string& key);

 private:
  Store() = default;
  struct Record;
  class Transaction;
  base::Result<Record> GetRecord(const std::string& key);
  base::Result<std::vector<int64_t>> ParentIDs(int64_t parentID);
  base::Result<std::vector<mount::Mount>> CreateSnapshot(Kind kind, const std::string& key, const std::string& parent);
  std::vector<mount::Mount> MountsFor(Kind kind, int64_t id, const std::vector<int64_t>& parents) const;
  base::Error Exec(const char* sql);
  base::Error CheckOpen() const;
  void CleanupDirectories();
  void RemoveActive(const std::string& prefix);

  std::mutex mu_;
  std::string root_;
  base::UniqueFd lockFd_;
  base::UniqueFd rootFd_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> extraOptions_;
};

// Whether overlayfs must be mounted with "userxattr" here: only inside a user
// namespace, decided by a test mount under dir. *sure is false when that
// could not be told (the answer is then a guess).
bool NeedsUserXAttr(const std::string& dir, bool* sure);

}  // namespace korvane::snapshots
