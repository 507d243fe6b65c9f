// The file layer under the SQLite connections: the system's own, except for the
// write-ahead log. SQLite writes each frame of the log as two writes (its 24-byte header,
// then the page) and a transaction's frames one after the other; here the frames a
// connection appends are held and go to the file in one write when the transaction's last
// frame is complete (or once a quarter of a MiB is held). Anything else done with the file
// first writes what is held, so the file sees the same bytes in the same order, and a
// commit's frames are in the file before the log's index can show them to a reader.
#pragma once

namespace ordalis {

// The name of the layer for sqlite3_open_v2, registered at the first call; null when it
// could not be (the system's layer serves then).
const char* SQLiteFileLayer();

}  // namespace ordalis
