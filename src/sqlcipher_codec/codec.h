// Encrypted SQLite databases in the SQLCipher 4 format, on the system's
// SQLite.
//
// The codec is a VFS layered over the default one. A connection opened
// through it behaves like SQLite until `PRAGMA key='passphrase'` is run;
// from then on every page of the main database and of its rollback journal
// is encrypted and authenticated on its way to disk (see page_codec.h), and
// temporary files are encrypted under a throw-away key. A wrong key shows up
// at the first read as SQLITE_NOTADB ("file is not a database").
//
// Pragmas the codec answers: `key` (an empty key is refused: it would leave
// the file in the clear), `cipher_compatibility` / `cipher_default_compatibility`
// (4 only), `cipher_page_size` (4096 only), `kdf_iter` (256000 only),
// `rekey` (refused). Once keyed, `journal_mode=WAL` and any page size but
// 4096 are refused.
//
// An attached database is keyed with `PRAGMA <schema>.key=...` right after
// ATTACH and prepare_attached(); SQLite ignores the KEY clause of ATTACH
// itself. Only files opened through this VFS are encrypted: `VACUUM INTO`
// writes a plain copy.
#pragma once

#include <string>

struct sqlite3;

namespace sqlcipher_codec {

inline constexpr const char* VFS_NAME = "vakri-sqlcipher4";

// Registers the VFS (not as the default) once per process; thread-safe.
// Returns an SQLite result code.
int register_vfs();

// sqlite3_open_v2 through the codec's VFS, with the page layout the format
// needs (4096-byte pages, 80 reserved bytes) requested for a new file. As
// with sqlite3_open_v2, *db is set even on failure and must be closed.
int open(const std::string& path, sqlite3** db, int flags);

// The same page layout request for a database attached under `schema`.
int prepare_attached(sqlite3* db, const char* schema);

}  // namespace sqlcipher_codec
