#include "uSQLiteVfs.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <string>

namespace ordalis {

namespace {

constexpr const char* kLayerName = "ordalis-unix";
constexpr int kFrameHeader = 24;  // bytes before each page in the write-ahead log
// A run of frames is written out once it holds this much, commit or not (a transaction that
// spills its pages to the log before it commits).
constexpr std::size_t kHoldLimit = 256 * 1024;
// The system's layer writes less than 128 KiB in one call.
constexpr std::size_t kWriteLimit = 64 * 1024;

sqlite3_vfs* g_real = nullptr;  // the system's layer
sqlite3_vfs g_layer{};

struct TFile {
  sqlite3_file base;  // first: SQLite sees this struct as its file
  sqlite3_io_methods methods;
  sqlite3_file* real;  // the system's file, stored right after this struct
  // Write-ahead log only: bytes written by SQLite and not yet by the system, one contiguous
  // run starting at held_at.
  std::string* held;
  sqlite3_int64 held_at;
  sqlite3_int64 tail;  // where the next frame this connection appends goes
  bool commit_header;  // the last write was the header of a transaction's last frame
};

constexpr int kFileSize = (sizeof(TFile) + 15) / 16 * 16;

TFile* Of(sqlite3_file* p) { return reinterpret_cast<TFile*>(p); }
sqlite3_file* Real(sqlite3_file* p) { return Of(p)->real; }
const sqlite3_io_methods* RealMethods(sqlite3_file* p) { return Of(p)->real->pMethods; }

int Flush(TFile* f) {
  if (f->held == nullptr || f->held->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < f->held->size() && rc == SQLITE_OK; at += kWriteLimit) {
    const std::size_t n = std::min(kWriteLimit, f->held->size() - at);
    rc = f->real->pMethods->xWrite(f->real, f->held->data() + at, static_cast<int>(n),
                                   f->held_at + static_cast<sqlite3_int64>(at));
  }
  f->held->clear();
  return rc;
}

int Close(sqlite3_file* p) {
  TFile* f = Of(p);
  const int flushed = Flush(f);
  delete f->held;
  f->held = nullptr;
  const int closed = RealMethods(p)->xClose(Real(p));
  return flushed != SQLITE_OK ? flushed : closed;
}

int Read(sqlite3_file* p, void* buf, int n, sqlite3_int64 off) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xRead(Real(p), buf, n, off);
}

// Frames appended to the log are held and written together once a transaction's last
// frame is complete, inside the write of that frame's page, so that a failure fails the
// commit; the frame header's second field (the database size after the commit) is not zero
// only there. A write anywhere but at the end of what this connection appended (a frame
// rewritten in place, or the end moved on under another connection) goes to the file at
// once, after what is held.
int Write(sqlite3_file* p, const void* buf, int n, sqlite3_int64 off) {
  TFile* f = Of(p);
  if (f->held == nullptr) return f->real->pMethods->xWrite(f->real, buf, n, off);
  const auto size = static_cast<std::size_t>(n);
  const bool append = off == f->tail;
  const bool ends_commit = append && f->commit_header && n != kFrameHeader;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  f->commit_header = n == kFrameHeader && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  f->tail = off + n;
  if (!append || f->held->size() + size > kHoldLimit) {
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (!append || size > kHoldLimit) return f->real->pMethods->xWrite(f->real, buf, n, off);
  }
  if (f->held->empty()) f->held_at = off;
  f->held->append(static_cast<const char*>(buf), size);
  return ends_commit ? Flush(f) : SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  TFile* f = Of(p);
  if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
  f->tail = std::min(f->tail, size);
  return RealMethods(p)->xTruncate(Real(p), size);
}

int Sync(sqlite3_file* p, int flags) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xSync(Real(p), flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xFileSize(Real(p), size);
}

int Lock(sqlite3_file* p, int level) { return RealMethods(p)->xLock(Real(p), level); }
int Unlock(sqlite3_file* p, int level) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xUnlock(Real(p), level);
}
int CheckReservedLock(sqlite3_file* p, int* out) {
  return RealMethods(p)->xCheckReservedLock(Real(p), out);
}
int FileControl(sqlite3_file* p, int op, void* arg) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xFileControl(Real(p), op, arg);
}
int SectorSize(sqlite3_file* p) { return RealMethods(p)->xSectorSize(Real(p)); }
int DeviceCharacteristics(sqlite3_file* p) {
  return RealMethods(p)->xDeviceCharacteristics(Real(p));
}
int ShmMap(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
  return RealMethods(p)->xShmMap(Real(p), region, size, extend, out);
}
int ShmLock(sqlite3_file* p, int offset, int n, int flags) {
  return RealMethods(p)->xShmLock(Real(p), offset, n, flags);
}
void ShmBarrier(sqlite3_file* p) { RealMethods(p)->xShmBarrier(Real(p)); }
int ShmUnmap(sqlite3_file* p, int remove) { return RealMethods(p)->xShmUnmap(Real(p), remove); }
int Fetch(sqlite3_file* p, sqlite3_int64 off, int n, void** out) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xFetch(Real(p), off, n, out);
}
int Unfetch(sqlite3_file* p, sqlite3_int64 off, void* page) {
  return RealMethods(p)->xUnfetch(Real(p), off, page);
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* p, int flags, int* out_flags) {
  TFile* f = Of(p);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + kFileSize);
  f->real->pMethods = nullptr;
  f->held = nullptr;
  f->held_at = 0;
  f->tail = 0;
  f->commit_header = false;
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  const sqlite3_io_methods* real = f->real->pMethods;
  if (real == nullptr) {
    p->pMethods = nullptr;
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) f->held = new std::string();
  const bool v2 = real->iVersion >= 2, v3 = real->iVersion >= 3;
  f->methods = sqlite3_io_methods{
      .iVersion = real->iVersion,
      .xClose = Close,
      .xRead = Read,
      .xWrite = Write,
      .xTruncate = Truncate,
      .xSync = Sync,
      .xFileSize = FileSize,
      .xLock = Lock,
      .xUnlock = Unlock,
      .xCheckReservedLock = CheckReservedLock,
      .xFileControl = FileControl,
      .xSectorSize = SectorSize,
      .xDeviceCharacteristics = DeviceCharacteristics,
      .xShmMap = v2 && real->xShmMap ? ShmMap : nullptr,
      .xShmLock = v2 && real->xShmLock ? ShmLock : nullptr,
      .xShmBarrier = v2 && real->xShmBarrier ? ShmBarrier : nullptr,
      .xShmUnmap = v2 && real->xShmUnmap ? ShmUnmap : nullptr,
      .xFetch = v3 && real->xFetch ? Fetch : nullptr,
      .xUnfetch = v3 && real->xUnfetch ? Unfetch : nullptr,
  };
  p->pMethods = &f->methods;
  return rc;
}

// The rest is the system layer's own, called with its own object.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_real->xDlSym(g_real, lib, sym);
}
void DlClose(sqlite3_vfs*, void* lib) { g_real->xDlClose(g_real, lib); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

const char* SQLiteFileLayer() {
  static const char* name = []() -> const char* {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr || g_real->iVersion < 2 || g_real->xCurrentTimeInt64 == nullptr) {
      return nullptr;
    }
    g_layer = sqlite3_vfs{
        .iVersion = 2,
        .szOsFile = kFileSize + g_real->szOsFile,
        .mxPathname = g_real->mxPathname,
        .pNext = nullptr,
        .zName = kLayerName,
        .pAppData = nullptr,
        .xOpen = Open,
        .xDelete = Delete,
        .xAccess = Access,
        .xFullPathname = FullPathname,
        .xDlOpen = DlOpen,
        .xDlError = DlError,
        .xDlSym = DlSym,
        .xDlClose = DlClose,
        .xRandomness = Randomness,
        .xSleep = Sleep,
        .xCurrentTime = CurrentTime,
        .xGetLastError = GetLastError,
        .xCurrentTimeInt64 = CurrentTimeInt64,
        .xSetSystemCall = nullptr,  // version 2: the version 3 members stay unused
        .xGetSystemCall = nullptr,
        .xNextSystemCall = nullptr,
    };
    return sqlite3_vfs_register(&g_layer, 0) == SQLITE_OK ? kLayerName : nullptr;
  }();
  return name;
}

}  // namespace ordalis
