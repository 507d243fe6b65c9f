// The file layer under the SQLite connections: the system's own, except that a frame of the
// write-ahead log goes to the file in one write. SQLite writes each frame as two (its
// 24-byte header, then the page right after it): the header is held until the page comes
// and both are written at once. Anything else done with the file first writes a held header
// out, so the file sees the same bytes in the same order; a frame is never visible half
// written for longer than it was before.
#pragma once

namespace ordalis {

// The name of the layer for sqlite3_open_v2, registered at the first call; null when it
// could not be (the system's layer serves then).
const char* SQLiteFileLayer();

}  // namespace ordalis
