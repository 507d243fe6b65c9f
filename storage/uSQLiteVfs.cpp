#include "uSQLiteVfs.h"

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace ordalis {

namespace {

constexpr const char* kLayerName = "ordalis-unix";
constexpr int kFrameHeader = 24;  // bytes before each page in the write-ahead log

sqlite3_vfs* g_real = nullptr;  // the system's layer
sqlite3_vfs g_layer{};

struct TFile {
  sqlite3_file base;  // first: SQLite sees this struct as its file
  sqlite3_io_methods methods;
  sqlite3_file* real;  // the system's file, stored right after this struct
  bool wal;
  int held_size;           // a frame header not written yet (0: none)
  sqlite3_int64 held_at;   // ... and where it goes
  unsigned char held[kFrameHeader];
};

constexpr int kFileSize = (sizeof(TFile) + 15) / 16 * 16;

TFile* Of(sqlite3_file* p) { return reinterpret_cast<TFile*>(p); }
sqlite3_file* Real(sqlite3_file* p) { return Of(p)->real; }
const sqlite3_io_methods* RealMethods(sqlite3_file* p) { return Of(p)->real->pMethods; }

int Flush(TFile* f) {
  if (f->held_size == 0) return SQLITE_OK;
  const int size = f->held_size;
  f->held_size = 0;
  return f->real->pMethods->xWrite(f->real, f->held, size, f->held_at);
}

int Close(sqlite3_file* p) {
  const int flushed = Flush(Of(p));
  const int closed = RealMethods(p)->xClose(Real(p));
  return flushed != SQLITE_OK ? flushed : closed;
}

int Read(sqlite3_file* p, void* buf, int n, sqlite3_int64 off) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
  return RealMethods(p)->xRead(Real(p), buf, n, off);
}

int Write(sqlite3_file* p, const void* buf, int n, sqlite3_int64 off) {
  TFile* f = Of(p);
  if (f->held_size > 0 && off == f->held_at + f->held_size) {
    // The page of the held header: both in one write.
    thread_local std::vector<unsigned char> joined;
    joined.resize(static_cast<std::size_t>(f->held_size) + static_cast<std::size_t>(n));
    std::memcpy(joined.data(), f->held, static_cast<std::size_t>(f->held_size));
    std::memcpy(joined.data() + f->held_size, buf, static_cast<std::size_t>(n));
    const sqlite3_int64 at = f->held_at;
    f->held_size = 0;
    return f->real->pMethods->xWrite(f->real, joined.data(), static_cast<int>(joined.size()),
                                     at);
  }
  if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
  if (f->wal && n == kFrameHeader) {
    std::memcpy(f->held, buf, kFrameHeader);
    f->held_at = off;
    f->held_size = n;
    return SQLITE_OK;
  }
  return f->real->pMethods->xWrite(f->real, buf, n, off);
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  if (const int rc = Flush(Of(p)); rc != SQLITE_OK) return rc;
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
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->held_size = 0;
  f->held_at = 0;
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  const sqlite3_io_methods* real = f->real->pMethods;
  if (real == nullptr) {
    p->pMethods = nullptr;
    return rc;
  }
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
  static const char* name = [] () -> const char* {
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
