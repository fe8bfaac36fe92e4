// The snapshot store. Every operation runs under the store's mutex; each
// change of the database is one IMMEDIATE transaction, and directory changes
// happen inside it in an order that a crash at any point leaves recoverable:
//
//   Prepare/View: insert the record, make "new-XXXXXX" (fs, work), rename it
//                 to <id>, commit. A crash before the commit leaves an <id>
//                 or "new-" directory without record: removed at the next open.
//   Commit:       syncfs of the target file system, then update the record.
//   Remove:       (active snapshots and views: empty fs and work first, see
//                 below) delete the record, rename <id> to "rm-<id>", commit,
//                 then remove "rm-<id>" (leftovers are removed at the next
//                 open).
//
// A full disk: every change of the database needs a new inode for its
// journal. A snapshot that filled the disk (a layer of many files, a killed
// writer) must therefore lose its content before its record: nothing depends
// on the content of an active snapshot or a view, and a crash after the
// content went leaves a record with empty directories, which is removed like
// any leftover. For the same reason Open removes leftovers before anything
// that makes a new file (the d_type probe reads existing entries).
#include "snapshots/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "base/dir.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "snapshots/fsutil.h"

namespace korvane::snapshots {

std::string KindName(Kind k) {
  switch (k) {
    case Kind::View:
      return "view";
    case Kind::Active:
      return "active";
    case Kind::Committed:
      return "committed";
    default:
      return "unknown";
  }
}

// One row of the snapshots table without its labels. Parent is a row id, where Info gives the
// parent's key; ids start at 1, which leaves 0 free to mean none.
struct Store::Record {
  int64_t ID = 0;
  snapshots::Kind Kind = snapshots::Kind::Unknown;
  int64_t Parent = 0;  // 0: none
  std::string Key;
  int64_t Created = 0, Updated = 0;
};

namespace {

// Run at every Open and without effect once the table and index exist. Kinds are stored as the
// enum's integers, so renumbering Kind would change the meaning of rows already written. The index
// serves the child count in Remove, which selects by parent.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS snapshots ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key TEXT NOT NULL UNIQUE,"
    " kind INTEGER NOT NULL,"
    " parent INTEGER REFERENCES snapshots(id),"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL,"
    " labels TEXT NOT NULL DEFAULT '{}');"
    "CREATE INDEX IF NOT EXISTS snapshots_parent ON snapshots(parent);";

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error DbError(sqlite3* db, const std::string& what) {
  return base::New(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// A prepared statement, finalised on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool Ok() const { return st_ != nullptr; }
  // sqlite3_reset keeps the bound values, so they are cleared separately. A statement has to be
  // reset before it is bound and stepped again, as ParentIDs does for each id.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // Parameters count from 1, while the columns read by Int64 and Text count from 0.
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindNull(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  int64_t Int64(int c) const { return sqlite3_column_int64(st_, c); }
  std::string Text(int c) const {
    // The text is fetched before its length, because a conversion to UTF-8 could change the byte
    // count. NULL gives an empty string.
    const auto* p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Creates dir (mode exact, whatever the umask).
base::Error MkdirExact(int dirFd, const std::string& name, mode_t mode, const std::string& shown) {
  if (::mkdirat(dirFd, name.c_str(), mode) != 0) return base::PathError("mkdir", shown, errno);
  // mkdirat applies the umask: with 077, a mode of 0755 would come out as 0700. The chmod brings
  // the full mode back.
  if (::fchmodat(dirFd, name.c_str(), mode, 0) != 0) return base::PathError("chmod", shown, errno);
  return base::Error();
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Store::~Store() { (void)Close(); }

// Close sets db_ to null under mu_, so the caller must hold mu_ for this test and for the work
// that follows it.
base::Error Store::CheckOpen() const {
  if (db_ == nullptr) return base::New("snapshot store is closed");
  return base::Error();
}

base::Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return base::New(std::string("metadata.db: ") + text);
  }
  return base::Error();
}

// A write transaction: BEGIN IMMEDIATE on construction, ROLLBACK on
// destruction unless Commit succeeded.
class Store::Transaction {
 public:
  explicit Transaction(Store& s) : s_(s) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)s_.Exec("ROLLBACK");
  }
  base::Error Begin() {
    base::Error err = s_.Exec("BEGIN IMMEDIATE");
    open_ = !err;
    return err;
  }
  base::Error Commit() {
    base::Error err = s_.Exec("COMMIT");
    // A failed COMMIT can leave the transaction open, so open_ stays true and the destructor rolls
    // it back.
    if (!err) open_ = false;
    return err;
  }
  // Means only that no transaction is open, so it is also true before Begin. The cleanup guard in
  // CreateSnapshot is therefore set up after Begin has succeeded.
  bool Committed() const { return !open_; }

 private:
  Store& s_;
  bool open_ = false;
};

std::string Store::FsPath(int64_t id) const { return root_ + "/snapshots/" + std::to_string(id) + "/fs"; }

namespace {

// The longest pause between two tries of a held lock.
constexpr std::chrono::milliseconds kMaxLockPause{50};

// Takes the exclusive flock(2) on fd. A blocking flock cannot be woken by a
// context (only a signal would interrupt it, and signals are the whole
// process's), so the lock is tried without blocking and, while another store
// holds it, tried again after a wait on ctx: the pause grows from 1 ms to
// kMaxLockPause, so a cancelled Open ends at once and a released lock is
// taken within kMaxLockPause.
base::Error LockExclusive(const base::Context& ctx, int fd, const std::string& path) {
  std::chrono::milliseconds pause{1};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::PathError("flock", path, errno);
    if (ctx.WaitFor(pause)) return base::Wrapf(ctx.Err(), "waiting for the lock on {}", path);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, since 64 is cut to the limit.
    pause = std::min(pause * 2, kMaxLockPause);
  }
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& root,
                                                 const OpenOptions& opts) {
  // An embedded NUL would cut the path short in the C calls below, which would then work on a
  // different directory.
  if (root.empty() || base::HasNul(root)) return base::PathError("mkdir", root, EINVAL);
  std::error_code ec;
  bool created = std::filesystem::create_directories(root, ec);
  if (ec) return base::PathError("mkdir", root, ec.value());
  if (created && ::chmod(root.c_str(), 0700) != 0) return base::PathError("chmod", root, errno);

  // Overlay mounts need d_type, so a root without it is refused here and not at the first mount.
  auto dtype = SupportsDType(root);
  if (!dtype) return dtype.error();
  if (!*dtype) {
    return base::Errorf("{} does not support d_type. If the backing filesystem is xfs, please reformat with ftype=1 to "
                        "enable d_type support",
                        root);
  }

  std::unique_ptr<Store> s(new Store());
  s->root_ = root;
  s->rootFd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (s->rootFd_.get() < 0) return base::PathError("open", root, errno);
  const std::string snaps = root + "/snapshots";
  if (::mkdirat(s->rootFd_.get(), "snapshots", 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", snaps, errno);

  // The lock first: the database is opened only by its holder.
  const std::string dbPath = root + "/metadata.db";
  s->lockFd_.reset(::open(dbPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (s->lockFd_.get() < 0) return base::PathError("open", dbPath, errno);
  if (base::Error err = LockExclusive(ctx, s->lockFd_.get(), dbPath)) return err;

  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ has to cover each use of db_
  // once the store is shared.
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually gives a handle even when the open fails, and that handle must be closed too. It
  // is stored before rc is looked at, so that the Store's destructor closes it on each early
  // return below.
  s->db_ = db;
  if (rc != SQLITE_OK) {
    base::Error err = DbError(db, "open " + dbPath);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  // foreign_keys belongs to the connection, not to the file, so it has to be set at every open.
  // synchronous=FULL makes SQLite sync the database at each commit, which the order of directory
  // and record changes builds on.
  if (base::Error err = s->Exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"))
    return err;
  if (base::Error err = s->Exec(kSchema)) return err;

  // Comes after the schema, as it reads the table, and before the store is handed out, so it takes
  // no mutex. RemoveActive must be called without mu_ held, because Remove takes it.
  s->CleanupDirectories();
  if (!opts.RemoveActivePrefix.empty()) s->RemoveActive(opts.RemoveActivePrefix);

  bool sure = true;
  bool userxattr = NeedsUserXAttr(root, &sure);
  if (!sure) {
    log::Warnf("cannot detect whether \"userxattr\" option needs to be used, assuming to be {}", userxattr);
  }
  if (userxattr) s->extraOptions_.push_back("userxattr");
  struct stat st;
  // The file exists only when the running overlay has the index option. A kernel that lacks it
  // would refuse the mount because of an unknown option.
  if (::stat("/sys/module/overlay/parameters/index", &st) == 0) s->extraOptions_.push_back("index=off");
  return s;
}

void Store::CleanupDirectories() {
  std::set<int64_t> ids;
  {
    Stmt q(db_, "SELECT id FROM snapshots");
    while (q.Ok() && q.Step() == SQLITE_ROW) ids.insert(q.Int64(0));
  }
  base::UniqueFd snapFd(::openat(rootFd_.get(), "snapshots", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapFd) return;
  // Names are collected first and removed after the listing, so that the directory does not change
  // while it is read.
  std::vector<std::string> stale;
  if (auto listing = base::DirReader::Dup(snapFd.get(), root_ + "/snapshots")) {
    while (const dirent* de = listing->Next()) {
      std::string n = de->d_name;
      bool leftover = n.rfind("new-", 0) == 0 || n.rfind("rm-", 0) == 0;
      // At most 18 digits are accepted, so std::stoll cannot overflow: the largest int64 has 19.
      // Longer numbers are left alone. With records 1 and 3, a directory "2" is an orphan.
      bool orphan = AllDigits(n) && n.size() < 19 && !ids.count(std::stoll(n));
      if (leftover || orphan) stale.push_back(n);
    }
  }
  for (const auto& n : stale) {
    if (base::Error err = base::RemoveAllAt(snapFd.get(), n)) {
      log::Warnf("failed to remove leftover snapshot directory {}: {}", root_ + "/snapshots/" + n, err);
    }
  }
}

// Best effort: a failed removal is logged and the next key is still tried. The statement is
// finalised at the end of its block, before Remove writes to the table it reads.
void Store::RemoveActive(const std::string& prefix) {
  std::vector<std::string> keys;
  {
    Stmt q(db_, "SELECT key FROM snapshots WHERE kind = ? ORDER BY id DESC");
    if (!q.Ok()) {
      log::Warnf("failed to list active snapshots on {}: {}", root_, DbError(db_, "metadata.db"));
      return;
    }
    q.Bind(1, static_cast<int64_t>(Kind::Active));
    while (q.Step() == SQLITE_ROW) {
      std::string k = q.Text(0);
      // The prefix is compared here and not in SQL, so % and _ in it stand for themselves.
      if (k.rfind(prefix, 0) == 0) keys.push_back(std::move(k));
    }
  }
  const base::Context ctx = base::Context::Background();
  for (const auto& k : keys) {
    log::Infof("removing snapshot {:q} left active on {}", k, root_);
    if (base::Error err = Remove(ctx, k)) log::Warnf("failed to remove snapshot {:q} left active: {}", k, err);
  }
}

base::Error Store::Close() {
  std::lock_guard<std::mutex> g(mu_);
  base::Error err;
  // The database goes before lockFd_ for one more reason: closing any descriptor of a file drops
  // the fcntl locks the process has on it, and SQLite guards the database with such locks. lockFd_
  // is a descriptor of the same file.
  if (db_ != nullptr) {
    if (sqlite3_close(db_) != SQLITE_OK) err = DbError(db_, "close metadata.db");
    db_ = nullptr;
  }
  rootFd_.reset();
  // Closing the descriptor releases the lock (only after the database is closed).
  lockFd_.reset();
  return err;
}

// Needs mu_ held and an open database. Only a missing row gives a NotFound error. Callers that
// want a free key must tell it from other errors, or a failed read would pass for an unused name.
base::Result<Store::Record> Store::GetRecord(const std::string& key) {
  Stmt q(db_, "SELECT id, kind, COALESCE(parent, 0), key, created, updated FROM snapshots WHERE key = ?");
  if (!q.Ok()) return DbError(db_, "metadata.db");
  q.Bind(1, key);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return base::NotFound(base::Sprintf("snapshot {} does not exist: not found", key));
  if (rc != SQLITE_ROW) return DbError(db_, "metadata.db");
  Record r;
  r.ID = q.Int64(0);
  r.Kind = static_cast<Kind>(q.Int64(1));
  r.Parent = q.Int64(2);
  r.Key = q.Text(3);
  r.Created = q.Int64(4);
  r.Updated = q.Int64(5);
  return r;
}

// Gives the chain from parentID to its oldest ancestor, nearest first, as MountsFor needs it; 0
// gives an empty list. A parent must be committed when it is assigned, and a committed row keeps
// its parent, so a chain loops only in a damaged database. The length limit ends the walk in that
// case.
base::Result<std::vector<int64_t>> Store::ParentIDs(int64_t parentID) {
  std::vector<int64_t> out;
  Stmt q(db_, "SELECT COALESCE(parent, 0) FROM snapshots WHERE id = ?");
  if (!q.Ok()) return DbError(db_, "metadata.db");
  for (int64_t id = parentID; id != 0;) {
    if (out.size() > 100000) return base::New("metadata.db: parent chain too long");
    out.push_back(id);
    q.Reset();
    q.Bind(1, id);
    if (q.Step() != SQLITE_ROW) return base::New(base::Sprintf("metadata.db: missing parent snapshot {}", id));
    id = q.Int64(0);
  }
  return out;
}

// Without parents the snapshot's own fs is bound. With parents, an active snapshot gets an overlay
// with its own fs as upperdir. A view with parents does not use its own fs: a single parent is
// bound read-only, and several become an overlay without upperdir, which overlayfs keeps
// read-only.
std::vector<mount::Mount> Store::MountsFor(Kind kind, int64_t id, const std::vector<int64_t>& parents) const {
  // overlayfs puts the leftmost layer on top. With root /r and ps {3, 2, 1} this gives
  // lowerdir=/r/snapshots/3/fs:/r/snapshots/2/fs:/r/snapshots/1/fs.
  auto lowerdir = [&](const std::vector<int64_t>& ps) {
    std::string s = "lowerdir=";
    for (size_t i = 0; i < ps.size(); i++) {
      if (i) s += ':';
      s += FsPath(ps[i]);
    }
    return s;
  };
  if (parents.empty()) {
    return {{"bind", FsPath(id), "", {kind == Kind::View ? "ro" : "rw", "rbind"}}};
  }
  if (kind == Kind::View) {
    if (parents.size() == 1) return {{"bind", FsPath(parents[0]), "", {"ro", "rbind"}}};
    std::vector<std::string> opts = extraOptions_;
    opts.push_back(lowerdir(parents));
    return {{"overlay", "overlay", "", std::move(opts)}};
  }
  std::vector<std::string> opts = extraOptions_;
  opts.push_back("workdir=" + root_ + "/snapshots/" + std::to_string(id) + "/work");
  opts.push_back("upperdir=" + FsPath(id));
  opts.push_back(lowerdir(parents));
  return {{"overlay", "overlay", "", std::move(opts)}};
}

base::Result<Info> Store::Stat(const base::Context& ctx, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  auto r = GetRecord(key);
  if (!r) return r.error();
  Info info;
  info.Kind = r->Kind;
  info.Name = r->Key;
  info.Created = r->Created;
  info.Updated = r->Updated;
  if (r->Parent != 0) {
    Stmt q(db_, "SELECT key FROM snapshots WHERE id = ?");
    q.Bind(1, r->Parent);
    if (q.Step() == SQLITE_ROW) info.Parent = q.Text(0);
  }
  return info;
}

base::Result<std::vector<mount::Mount>> Store::Prepare(const base::Context& ctx, const std::string& key,
                                                       const std::string& parent) {
  return CreateSnapshot(Kind::Active, key, parent);
}

base::Result<std::vector<mount::Mount>> Store::View(const base::Context& ctx, const std::string& key,
                                                    const std::string& parent) {
  return CreateSnapshot(Kind::View, key, parent);
}

base::Result<std::vector<mount::Mount>> Store::CreateSnapshot(Kind kind, const std::string& key,
                                                              const std::string& parent) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  if (key.empty()) return base::New("snapshot key must not be empty");
  Transaction tx(*this);
  if (base::Error err = tx.Begin()) return err;
  // Declared after tx and before the guard, whose destructor uses all three: the descriptor must
  // still be open when the directory is removed.
  std::string tmpName;
  base::UniqueFd snapFd;
  // Until the record is committed, the directory made for it goes again
  // (before the transaction rolls back: members go in reverse order).
  struct RemoveUncommitted {
    const Transaction& Tx;
    const base::UniqueFd& Dir;
    const std::string& Name;
    ~RemoveUncommitted() {
      if (!Tx.Committed() && Dir.valid() && !Name.empty()) (void)base::RemoveAllAt(Dir.get(), Name);
    }
  } removeUncommitted{tx, snapFd, tmpName};

  auto existing = GetRecord(key);
  if (existing) return base::AlreadyExists(base::Sprintf("snapshot {} already exists: already exists", key));
  if (!base::IsNotFound(existing.error())) return existing.error();

  int64_t parentID = 0;
  std::vector<int64_t> parents;
  if (!parent.empty()) {
    auto p = GetRecord(parent);
    if (!p) {
      if (base::IsNotFound(p.error()))
        return base::NotFound(base::Sprintf("parent snapshot {} does not exist: not found", parent));
      return p.error();
    }
    // An active snapshot can still be written, and overlayfs does not allow lower layers to change
    // while they are mounted, so only a committed snapshot can be a parent.
    if (p->Kind != Kind::Committed) return base::Errorf("parent snapshot {} is not committed", parent);
    parentID = p->ID;
    auto chain = ParentIDs(parentID);
    if (!chain) return chain.error();
    parents = std::move(*chain);
  }

  const int64_t now = NowNanos();
  {
    Stmt ins(db_, "INSERT INTO snapshots (key, kind, parent, created, updated) VALUES (?, ?, ?, ?, ?)");
    if (!ins.Ok()) return DbError(db_, "metadata.db");
    ins.Bind(1, key).Bind(2, static_cast<int64_t>(kind));
    if (parentID != 0) ins.Bind(3, parentID);
    else ins.BindNull(3);
    ins.Bind(4, now).Bind(5, now);
    if (ins.Step() != SQLITE_DONE) return DbError(db_, "metadata.db: insert snapshot");
  }
  // The directory is named after the id, which exists only once the row is inserted. A rollback
  // undoes the row and the id counter with it, so the next insert gets the same id; that is how
  // the rename below can meet an old directory.
  const int64_t id = sqlite3_last_insert_rowid(db_);

  const std::string snaps = root_ + "/snapshots";
  snapFd.reset(::openat(rootFd_.get(), "snapshots", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapFd) return base::PathError("open", snaps, errno);
  std::string tmpl = snaps + "/new-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  // Until this is set the guard has nothing to remove. Only the last path component is kept, since
  // the calls below work relative to snapFd.
  tmpName = tmpl.substr(snaps.size() + 1);
  base::UniqueFd tmpFd(::openat(snapFd.get(), tmpName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmpFd) return base::PathError("open", tmpl, errno);
  base::Error derr = MkdirExact(tmpFd.get(), "fs", 0755, tmpl + "/fs");
  // overlayfs needs a work directory on the file system of the upperdir. A view is mounted without
  // an upperdir and gets none.
  if (!derr && kind == Kind::Active) derr = MkdirExact(tmpFd.get(), "work", 0711, tmpl + "/work");
  if (!derr && !parents.empty()) {
    // The content directory is owned like its parent's.
    struct stat st;
    // parents[0] is the direct parent, as ParentIDs lists the nearest first. The owner is changed
    // only when it differs from the effective ids of this process.
    const std::string pfs = FsPath(parents[0]);
    if (::stat(pfs.c_str(), &st) != 0) {
      derr = base::PathError("stat", pfs, errno);
    } else if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
               ::fchownat(tmpFd.get(), "fs", st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      derr = base::PathError("lchown", tmpl + "/fs", errno);
    }
  }
  tmpFd.reset();
  if (derr) return derr;

  const std::string idName = std::to_string(id);
  if (::renameat(snapFd.get(), tmpName.c_str(), snapFd.get(), idName.c_str()) != 0) {
    int e = errno;
    // A filled directory in the way gives ENOTEMPTY or EEXIST, while an empty one is replaced by
    // the rename itself. Any other error is final.
    if (e != ENOTEMPTY && e != EEXIST) return base::PathError("rename", tmpl, e);
    // A directory left by a crash under an id the database hands out again.
    if (base::Error err = base::RemoveAllAt(snapFd.get(), idName)) return err;
    if (::renameat(snapFd.get(), tmpName.c_str(), snapFd.get(), idName.c_str()) != 0)
      return base::PathError("rename", tmpl, errno);
  }
  tmpName = idName;  // what to remove if the commit fails
  // On failure the guard removes the renamed directory first, then tx rolls the row back.
  if (base::Error err = tx.Commit()) return err;
  return MountsFor(kind, id, parents);
}

base::Result<std::vector<mount::Mount>> Store::Mounts(const base::Context& ctx, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  auto r = GetRecord(key);
  if (!r) return r.error();
  if (r->Kind == Kind::Committed) return base::Errorf("snapshot {} is committed: no mounts", key);
  auto chain = ParentIDs(r->Parent);
  if (!chain) return chain.error();
  return MountsFor(r->Kind, r->ID, *chain);
}

base::Error Store::Commit(const base::Context& ctx, const std::string& name, const std::string& key) {
  return Commit(ctx, name, key, CommitOptions{});
}

// Does the syncfs that Commit leaves out when opts.Synced is set. To keep content on disk ahead of
// its record, it has to run after the last write to the snapshot and before that Commit.
base::Error Store::Sync() {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  if (::syncfs(rootFd_.get()) != 0) return base::PathError("syncfs", root_, errno);
  return base::Error();
}

// mu_ is released on return, so the caller must see to it that the snapshot is not removed while
// the path is in use.
base::Result<std::string> Store::ContentDir(const base::Context& ctx, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  auto r = GetRecord(key);
  if (!r) return r.error();
  return FsPath(r->ID);
}

// Changes the active row in place: it gets the new name and kind but keeps its id, so the
// directory is not moved.
base::Error Store::Commit(const base::Context& ctx, const std::string& name, const std::string& key,
                          const CommitOptions& opts) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  auto r = GetRecord(key);
  if (!r) return r.error();
  if (r->Kind != Kind::Active) return base::Errorf("snapshot {} is not active", key);
  // A name equal to key is refused too, because the lookup then finds the active snapshot itself.
  auto other = GetRecord(name);
  if (other) return base::AlreadyExists(base::Sprintf("snapshot {} already exists: already exists", name));
  if (!base::IsNotFound(other.error())) return other.error();
  int64_t parentID = r->Parent;
  if (!opts.Parent.empty()) {
    // A parent can be given here only to a snapshot prepared without one. This cannot make a loop:
    // the snapshot is still active, so no other one has it as a parent.
    if (r->Parent != 0) return base::Errorf("snapshot {} has a parent already", key);
    auto p = GetRecord(opts.Parent);
    if (!p) {
      if (base::IsNotFound(p.error()))
        return base::NotFound(base::Sprintf("parent snapshot {} does not exist: not found", opts.Parent));
      return p.error();
    }
    if (p->Kind != Kind::Committed) return base::Errorf("parent snapshot {} is not committed", opts.Parent);
    parentID = p->ID;
  }

  // The content reaches the disk before the record that says it is there.
  if (!opts.Synced && ::syncfs(rootFd_.get()) != 0) return base::PathError("syncfs", root_, errno);

  // The rows read above are still current here, because mu_ keeps out other threads and the flock
  // keeps out other stores.
  Transaction tx(*this);
  if (base::Error err = tx.Begin()) return err;
  Stmt up(db_, "UPDATE snapshots SET key = ?, kind = ?, parent = ?, updated = ? WHERE id = ?");
  if (!up.Ok()) return DbError(db_, "metadata.db");
  up.Bind(1, name).Bind(2, static_cast<int64_t>(Kind::Committed));
  if (parentID != 0) up.Bind(3, parentID);
  else up.BindNull(3);
  up.Bind(4, NowNanos()).Bind(5, r->ID);
  if (up.Step() != SQLITE_DONE) return DbError(db_, "metadata.db: commit snapshot");
  if (base::Error err = tx.Commit()) return err;
  // The work directory is only for active snapshots.
  const std::string dir = "snapshots/" + std::to_string(r->ID);
  // Left until after the commit, because a snapshot whose commit failed stays active and still
  // needs its work directory. The commit stands even if this removal fails, so a failure is only
  // logged.
  base::UniqueFd dfd(::openat(rootFd_.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd) {
    if (base::Error err = base::RemoveAllAt(dfd.get(), "work")) log::Warnf("failed to remove work directory of {}: {}", name, err);
  }
  return base::Error();
}

base::Error Store::Remove(const base::Context& ctx, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  auto r = GetRecord(key);
  if (!r) return r.error();
  {
    // Counted before anything is touched: the foreign key would refuse the DELETE only after the
    // content below had been emptied.
    Stmt q(db_, "SELECT COUNT(*) FROM snapshots WHERE parent = ?");
    q.Bind(1, r->ID);
    if (q.Step() != SQLITE_ROW) return DbError(db_, "metadata.db");
    if (q.Int64(0) > 0) return base::Errorf("cannot remove snapshot {}: it has children", key);
  }
  if (r->Kind != Kind::Committed) {
    // Its content first (see the top of this file); what cannot go now is
    // tried again with the directory below.
    const std::string dir = "snapshots/" + std::to_string(r->ID);
    base::UniqueFd dfd(::openat(rootFd_.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd) {
      (void)base::RemoveContentsAt(dfd.get(), "fs");
      (void)base::RemoveContentsAt(dfd.get(), "work");
    }
  }
  Transaction tx(*this);
  if (base::Error err = tx.Begin()) return err;
  Stmt del(db_, "DELETE FROM snapshots WHERE id = ?");
  del.Bind(1, r->ID);
  if (!del.Ok() || del.Step() != SQLITE_DONE) return DbError(db_, "metadata.db: remove snapshot");
  base::UniqueFd snapFd(::openat(rootFd_.get(), "snapshots", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapFd) return base::PathError("open", root_ + "/snapshots", errno);
  const std::string idName = std::to_string(r->ID), rmName = "rm-" + idName;
  bool renamed = ::renameat(snapFd.get(), idName.c_str(), snapFd.get(), rmName.c_str()) == 0;
  // ENOENT is accepted, so a record whose directory is already gone can still be removed. Other
  // errors return, and tx rolls the DELETE back.
  if (!renamed && errno != ENOENT) return base::PathError("rename", root_ + "/snapshots/" + idName, errno);
  if (base::Error err = tx.Commit()) {
    // The rollback keeps the record, which needs its directory under the old name; under the "rm-"
    // name the next Open would delete it.
    if (renamed) ::renameat(snapFd.get(), rmName.c_str(), snapFd.get(), idName.c_str());
    return err;
  }
  if (renamed) {
    // The record is gone by now, so a failure here does not fail Remove. CleanupDirectories tries
    // the directory again at the next Open.
    if (base::Error err = base::RemoveAllAt(snapFd.get(), rmName)) {
      log::Warnf("failed to remove directory of snapshot {}: {}", key, err);
    }
  }
  return base::Error();
}

// The self-join turns parent ids into keys, and LEFT keeps the snapshots without a parent, whose
// Parent is then empty. Rows come in the order the snapshots were created, as ids grow.
base::Result<std::vector<Info>> Store::List(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (base::Error err = CheckOpen()) return err;
  Stmt q(db_,
         "SELECT s.key, s.kind, COALESCE(p.key, ''), s.created, s.updated FROM snapshots s"
         " LEFT JOIN snapshots p ON p.id = s.parent ORDER BY s.id");
  if (!q.Ok()) return DbError(db_, "metadata.db");
  std::vector<Info> out;
  int rc;
  // rc is kept to tell the end of the rows from an error, so that a list cut short is not returned
  // as complete.
  while ((rc = q.Step()) == SQLITE_ROW) {
    Info i;
    i.Name = q.Text(0);
    i.Kind = static_cast<Kind>(q.Int64(1));
    i.Parent = q.Text(2);
    i.Created = q.Int64(3);
    i.Updated = q.Int64(4);
    out.push_back(std::move(i));
  }
  if (rc != SQLITE_DONE) return DbError(db_, "metadata.db");
  return out;
}

}  // namespace korvane::snapshots
