// The codec's VFS: a shim over the default VFS that encrypts what reaches
// the disk.
//
// Main database files are encrypted page by page once keyed. Rollback
// journals are recognised by their record layout (a 4-byte page number
// written just before each page image, a 4-byte checksum right after it):
// page images are encrypted like database pages, and the checksum on disk is
// the one over the ciphertext, so a hot journal replays correctly even when
// its pages are copied back without decryption. Temporary files (statement
// journals, sorter runs, temp tables) never outlive the process, so they are
// encrypted with AES-CTR under a random key drawn when they are opened.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/crypto_contexts.h"
#include "base/secret.h"
#include "sqlcipher_codec/codec.h"
#include "sqlcipher_codec/page_codec.h"

namespace sqlcipher_codec {

namespace {

constexpr char SQLITE_MAGIC[] = "SQLite format 3";
constexpr char EMPTY_KEY_REFUSED[] = "an empty key is refused: the database would be stored unencrypted";
constexpr char KEY_ALREADY_SET[] = "the key of this database is already set";
constexpr char KEY_DERIVATION_FAILED[] = "key derivation failed";
constexpr char REKEY_UNSUPPORTED[] = "rekey is not supported";
constexpr char WAL_UNSUPPORTED[] = "WAL journal mode is not supported for encrypted databases";

enum class Kind { Plain, MainDb, Journal, Temp };

// Checksum of a journal record without its nonce: the sum of every 200th
// byte, as the pager samples a page. The nonce cancels out when converting a
// checksum between plaintext and ciphertext.
std::uint32_t journal_sample_sum(const std::uint8_t* page) {
  std::uint32_t sum = 0;
  for (int i = static_cast<int>(PAGE_SIZE) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

struct CodecFile {
  sqlite3_file base;  // what SQLite sees; must come first
  sqlite3_file* real = nullptr;
  Kind kind = Kind::Plain;
  std::string name;

  // Main database and journal: set once keyed (under g_mutex for the main
  // database, which journals of other connections look up).
  std::shared_ptr<const Keys> keys;
  bool verified = false;  // the key has decrypted a page of this file
  std::unique_ptr<PageCodec> codec;
  // A key given for an empty file draws its own salt. If another connection
  // creates the file first, the passphrase is needed once more to derive
  // the keys under the salt that file really has.
  std::optional<base::SecretString> pending_passphrase;
  std::vector<std::uint8_t> scratch;

  // Journal record bookkeeping (see the file comment).
  std::int64_t pgno_write_off = -1;
  std::uint8_t pgno_write[4] = {};
  std::int64_t page_write_off = -1;
  std::uint32_t page_write_plain = 0, page_write_cipher = 0;
  std::int64_t pgno_read_off = -1;
  std::uint8_t pgno_read[4] = {};
  std::int64_t page_read_off = -1;
  std::uint32_t page_read_plain = 0, page_read_cipher = 0;
  bool page_read_ok = false;

  // Temporary files.
  std::unique_ptr<base::crypto::Aes256Ctr> ctr;

  int real_read(void* buf, int amt, sqlite3_int64 off) { return real->pMethods->xRead(real, buf, amt, off); }
  int real_write(const void* buf, int amt, sqlite3_int64 off) {
    return real->pMethods->xWrite(real, buf, amt, off);
  }
};

std::mutex g_mutex;
std::multimap<std::string, CodecFile*> g_main_files;  // keyed or not, by path
sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

CodecFile* as_codec(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

std::size_t real_offset() { return (sizeof(CodecFile) + 15) & ~std::size_t(15); }

// ---- main database

int set_key(CodecFile* f, const char* passphrase) {
  std::string_view pw(passphrase);
  sqlite3_int64 size = 0;
  int rc = f->real->pMethods->xFileSize(f->real, &size);
  if (rc != SQLITE_OK) return rc;
  std::optional<Salt> salt;
  std::vector<std::uint8_t> page1(PAGE_SIZE, 0);
  if (size > 0) {
    rc = f->real_read(page1.data(), PAGE_SIZE, 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    salt.emplace();
    std::memcpy(salt->data(), page1.data(), SALT_SIZE);
  }
  auto keys = derive_keys(pw, salt);
  if (!keys) return SQLITE_AUTH;
  auto shared = std::make_shared<const Keys>(*keys);
  auto codec = std::make_unique<PageCodec>(*shared);
  bool verified = false;
  if (size >= static_cast<sqlite3_int64>(PAGE_SIZE)) {
    std::vector<std::uint8_t> plain(PAGE_SIZE);
    verified = codec->decrypt(1, page1.data(), plain.data());
    base::secure_zero(plain.data(), plain.size());
  }
  std::lock_guard lock(g_mutex);
  f->keys = std::move(shared);
  f->codec = std::move(codec);
  f->verified = verified;
  if (size == 0) f->pending_passphrase.emplace(std::string(pw));
  f->scratch.assign(PAGE_SIZE, 0);
  return SQLITE_OK;
}

// The file was created by someone else after our key was set: derive the
// keys again under its salt.
bool adopt_file_salt(CodecFile* f, const std::uint8_t* page1) {
  if (!f->pending_passphrase || std::memcmp(page1, f->keys->salt.data(), SALT_SIZE) == 0) return false;
  Salt salt;
  std::memcpy(salt.data(), page1, SALT_SIZE);
  auto keys = derive_keys(f->pending_passphrase->expose(), salt);
  if (!keys) return false;
  auto shared = std::make_shared<const Keys>(*keys);
  auto codec = std::make_unique<PageCodec>(*shared);
  std::lock_guard lock(g_mutex);
  f->keys = std::move(shared);
  f->codec = std::move(codec);
  return true;
}

void key_confirmed(CodecFile* f) {
  if (f->verified && !f->pending_passphrase) return;
  std::lock_guard lock(g_mutex);
  f->verified = true;
  f->pending_passphrase.reset();
}

// Decrypts page pgno (1-based) into out. Returns SQLITE_IOERR_SHORT_READ
// with zeros for a page past the end of the file.
int read_page(CodecFile* f, std::uint32_t pgno, std::uint8_t* out) {
  std::uint8_t* raw = f->scratch.data();
  int rc = f->real_read(raw, PAGE_SIZE, static_cast<sqlite3_int64>(pgno - 1) * PAGE_SIZE);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    if (!all_zero(raw, PAGE_SIZE)) return SQLITE_CORRUPT;  // a page cut short
    std::memset(out, 0, PAGE_SIZE);
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  bool ok = f->codec->decrypt(pgno, raw, out);
  if (!ok && pgno == 1 && adopt_file_salt(f, raw)) ok = f->codec->decrypt(pgno, raw, out);
  if (!ok) {
    std::memset(out, 0, PAGE_SIZE);
    // A first page that does not authenticate is a wrong key (or not an
    // encrypted database at all): SQLite's "file is not a database".
    return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
  }
  key_confirmed(f);
  return SQLITE_OK;
}

int main_read(CodecFile* f, std::uint8_t* out, int amt, sqlite3_int64 off) {
  if (off % PAGE_SIZE == 0 && amt == static_cast<int>(PAGE_SIZE))
    return read_page(f, static_cast<std::uint32_t>(off / PAGE_SIZE + 1), out);
  // Header probes and the like: decrypt the pages involved, copy the slice.
  std::vector<std::uint8_t> plain(PAGE_SIZE);
  bool short_read = false;
  sqlite3_int64 end = off + amt;
  for (sqlite3_int64 p = off / PAGE_SIZE; p * static_cast<sqlite3_int64>(PAGE_SIZE) < end; ++p) {
    int rc = read_page(f, static_cast<std::uint32_t>(p + 1), plain.data());
    if (rc == SQLITE_IOERR_SHORT_READ) short_read = true;
    else if (rc != SQLITE_OK) return rc;
    sqlite3_int64 page_off = p * PAGE_SIZE;
    sqlite3_int64 from = std::max(off, page_off), to = std::min(end, page_off + sqlite3_int64(PAGE_SIZE));
    std::memcpy(out + (from - off), plain.data() + (from - page_off), static_cast<std::size_t>(to - from));
  }
  base::secure_zero(plain.data(), plain.size());
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

// The format has no room for IV and HMAC unless every page reserves 80
// bytes; refuse to write a header that says otherwise.
bool page1_layout_ok(const std::uint8_t* page) {
  if (std::memcmp(page, SQLITE_MAGIC, SALT_SIZE) != 0) return true;
  unsigned page_size = unsigned(page[16]) << 8 | page[17];
  return page_size == PAGE_SIZE && page[20] == RESERVE_SIZE;
}

int write_page(CodecFile* f, std::uint32_t pgno, const std::uint8_t* plain) {
  if (pgno == 1 && !page1_layout_ok(plain)) return SQLITE_IOERR_WRITE;
  f->codec->encrypt(pgno, plain, f->scratch.data());
  int rc = f->real_write(f->scratch.data(), PAGE_SIZE, static_cast<sqlite3_int64>(pgno - 1) * PAGE_SIZE);
  if (rc == SQLITE_OK && pgno == 1) key_confirmed(f);
  return rc;
}

int main_write(CodecFile* f, const std::uint8_t* in, int amt, sqlite3_int64 off) {
  if (off % PAGE_SIZE == 0 && amt == static_cast<int>(PAGE_SIZE))
    return write_page(f, static_cast<std::uint32_t>(off / PAGE_SIZE + 1), in);
  std::vector<std::uint8_t> plain(PAGE_SIZE);
  sqlite3_int64 end = off + amt;
  int rc = SQLITE_OK;
  for (sqlite3_int64 p = off / PAGE_SIZE; rc == SQLITE_OK && p * sqlite3_int64(PAGE_SIZE) < end; ++p) {
    auto pgno = static_cast<std::uint32_t>(p + 1);
    rc = read_page(f, pgno, plain.data());
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) break;
    sqlite3_int64 page_off = p * PAGE_SIZE;
    sqlite3_int64 from = std::max(off, page_off), to = std::min(end, page_off + sqlite3_int64(PAGE_SIZE));
    std::memcpy(plain.data() + (from - page_off), in + (from - off), static_cast<std::size_t>(to - from));
    rc = write_page(f, pgno, plain.data());
  }
  base::secure_zero(plain.data(), plain.size());
  return rc;
}

// ---- rollback journal

int journal_write(CodecFile* f, const std::uint8_t* in, int amt, sqlite3_int64 off) {
  const std::int64_t page_write_off = f->page_write_off;
  const std::int64_t pgno_write_off = f->pgno_write_off;
  f->page_write_off = -1;
  f->pgno_write_off = -1;
  if (amt == 4 && page_write_off >= 0 && off == page_write_off + static_cast<std::int64_t>(PAGE_SIZE)) {
    // The record's checksum, computed by the pager over the plaintext.
    std::uint8_t out[4];
    write_be32(out, read_be32(in) - f->page_write_plain + f->page_write_cipher);
    return f->real_write(out, 4, off);
  }
  if (amt == 4) {
    f->pgno_write_off = off;
    std::memcpy(f->pgno_write, in, 4);
    return f->real_write(in, amt, off);
  }
  if (amt == static_cast<int>(PAGE_SIZE) && pgno_write_off >= 0 && off == pgno_write_off + 4) {
    std::uint32_t pgno = read_be32(f->pgno_write);
    if (pgno != 0) {
      f->codec->encrypt(pgno, in, f->scratch.data());
      int rc = f->real_write(f->scratch.data(), amt, off);
      if (rc == SQLITE_OK) {
        f->page_write_off = off;
        f->page_write_plain = journal_sample_sum(in);
        f->page_write_cipher = journal_sample_sum(f->scratch.data());
      }
      return rc;
    }
  }
  return f->real_write(in, amt, off);
}

int journal_read(CodecFile* f, std::uint8_t* out, int amt, sqlite3_int64 off) {
  const std::int64_t page_read_off = f->page_read_off;
  const std::int64_t pgno_read_off = f->pgno_read_off;
  f->page_read_off = -1;
  f->pgno_read_off = -1;
  if (amt == 4 && page_read_off >= 0 && off == page_read_off + static_cast<std::int64_t>(PAGE_SIZE)) {
    int rc = f->real_read(out, 4, off);
    if (rc != SQLITE_OK) return rc;
    std::uint32_t stored = read_be32(out);
    // Hand the pager the checksum of what it was given. For a record that
    // did not authenticate, one that cannot match, so the pager treats it as
    // the torn end of the journal.
    std::uint32_t plain = stored - f->page_read_cipher + f->page_read_plain + (f->page_read_ok ? 0 : 1);
    write_be32(out, plain);
    return SQLITE_OK;
  }
  int rc = f->real_read(out, amt, off);
  if (rc != SQLITE_OK) return rc;
  if (amt == 4) {
    f->pgno_read_off = off;
    std::memcpy(f->pgno_read, out, 4);
    return rc;
  }
  if (amt != static_cast<int>(PAGE_SIZE) || off < 4) return rc;
  std::uint8_t pgno_bytes[4];
  if (pgno_read_off == off - 4) {
    std::memcpy(pgno_bytes, f->pgno_read, 4);
  } else if (f->real_read(pgno_bytes, 4, off - 4) != SQLITE_OK) {
    return rc;
  }
  std::uint32_t pgno = read_be32(pgno_bytes);
  if (pgno == 0) return rc;
  std::memcpy(f->scratch.data(), out, PAGE_SIZE);
  f->page_read_off = off;
  f->page_read_cipher = journal_sample_sum(f->scratch.data());
  f->page_read_ok = f->codec->decrypt(pgno, f->scratch.data(), out);
  if (!f->page_read_ok) {
    // With a key that never decrypted anything here, the key is wrong:
    // replaying (or discarding) the journal would destroy the database.
    if (!f->verified) return SQLITE_NOTADB;
    std::memset(out, 0, PAGE_SIZE);
  } else {
    f->verified = true;
  }
  f->page_read_plain = journal_sample_sum(out);
  return SQLITE_OK;
}

// ---- temporary files

int temp_crypt(CodecFile* f, std::uint8_t* data, std::size_t n, sqlite3_int64 off) {
  auto first = static_cast<std::uint64_t>(off) / 16;
  std::size_t skip = static_cast<std::size_t>(off % 16);
  std::vector<std::uint8_t> buf(skip + n, 0);
  std::memcpy(buf.data() + skip, data, n);
  if (!f->ctr->xor_at(first, buf)) return SQLITE_IOERR;
  std::memcpy(data, buf.data() + skip, n);
  base::secure_zero(buf.data(), buf.size());
  return SQLITE_OK;
}

int temp_read(CodecFile* f, std::uint8_t* out, int amt, sqlite3_int64 off) {
  int rc = f->real_read(out, amt, off);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  std::size_t valid = static_cast<std::size_t>(amt);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // Only the bytes that exist were encrypted; the zero fill stays zero.
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    valid = size > off ? static_cast<std::size_t>(std::min<sqlite3_int64>(size - off, amt)) : 0;
  }
  int crc = temp_crypt(f, out, valid, off);
  return crc != SQLITE_OK ? crc : rc;
}

int temp_write(CodecFile* f, const std::uint8_t* in, int amt, sqlite3_int64 off) {
  std::vector<std::uint8_t> buf(in, in + amt);
  int rc = temp_crypt(f, buf.data(), buf.size(), off);
  if (rc == SQLITE_OK) rc = f->real_write(buf.data(), amt, off);
  return rc;
}

// ---- pragmas

bool iequals(const char* a, const char* b) { return sqlite3_stricmp(a, b) == 0; }

int pragma_error(char** result, const char* message) {
  *result = sqlite3_mprintf("%s", message);
  return SQLITE_ERROR;
}

int pragma_value(char** result, const char* value) {
  *result = sqlite3_mprintf("%s", value);
  return SQLITE_OK;
}

// Settings that the format fixes: reading them answers the value, setting
// them to anything else fails.
int fixed_setting(char** result, const char* name, const char* value, const char* fixed) {
  if (value == nullptr) return pragma_value(result, fixed);
  if (std::strcmp(value, fixed) == 0) return SQLITE_OK;
  *result = sqlite3_mprintf("unsupported %s: %s (only %s is supported)", name, value, fixed);
  return SQLITE_ERROR;
}

int main_pragma(CodecFile* f, char** args) {
  const char* name = args[1];
  const char* value = args[2];
  if (iequals(name, "key")) {
    if (value == nullptr) return SQLITE_OK;
    if (*value == '\0') return pragma_error(&args[0], EMPTY_KEY_REFUSED);
    if (f->keys) return pragma_error(&args[0], KEY_ALREADY_SET);
    int rc = set_key(f, value);
    if (rc == SQLITE_AUTH) return pragma_error(&args[0], KEY_DERIVATION_FAILED);
    return rc;
  }
  if (iequals(name, "rekey")) return pragma_error(&args[0], REKEY_UNSUPPORTED);
  if (iequals(name, "cipher_compatibility") || iequals(name, "cipher_default_compatibility"))
    return fixed_setting(&args[0], name, value, "4");
  if (iequals(name, "cipher_page_size") || iequals(name, "cipher_default_page_size"))
    return fixed_setting(&args[0], name, value, "4096");
  if (iequals(name, "kdf_iter") || iequals(name, "cipher_default_kdf_iter"))
    return fixed_setting(&args[0], name, value, "256000");
  if (f->keys && value != nullptr) {
    if (iequals(name, "journal_mode") && iequals(value, "wal")) return pragma_error(&args[0], WAL_UNSUPPORTED);
    if (iequals(name, "page_size") && std::strcmp(value, "4096") != 0)
      return pragma_error(&args[0], "encrypted databases use 4096-byte pages");
  }
  return f->real->pMethods->xFileControl(f->real, SQLITE_FCNTL_PRAGMA, args);
}

// ---- io methods

int x_close(sqlite3_file* file) {
  auto* f = as_codec(file);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->kind == Kind::MainDb) {
    std::lock_guard lock(g_mutex);
    for (auto [it, end] = g_main_files.equal_range(f->name); it != end; ++it) {
      if (it->second == f) {
        g_main_files.erase(it);
        break;
      }
    }
  }
  if (!f->scratch.empty()) base::secure_zero(f->scratch.data(), f->scratch.size());
  f->~CodecFile();
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  auto* f = as_codec(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  switch (f->kind) {
    case Kind::MainDb:
      if (f->codec) return main_read(f, out, amt, off);
      {
        // Before the key is set SQLite probes the header for the page size.
        // An encrypted file has its salt there; answer with the layout every
        // file of this format has, so the probe does not fix a random one.
        int rc = f->real_read(out, amt, off);
        if (rc == SQLITE_OK && off == 0 && amt >= 24 && amt < static_cast<int>(PAGE_SIZE) &&
            std::memcmp(out, SQLITE_MAGIC, SALT_SIZE) != 0) {
          std::memcpy(out, SQLITE_MAGIC, SALT_SIZE);
          const std::uint8_t layout[8] = {0x10, 0x00, 1, 1, RESERVE_SIZE, 64, 32, 32};
          std::memcpy(out + 16, layout, sizeof layout);
        }
        return rc;
      }
    case Kind::Journal:
      return journal_read(f, out, amt, off);
    case Kind::Temp:
      return temp_read(f, out, amt, off);
    case Kind::Plain:
      break;
  }
  return f->real_read(buf, amt, off);
}

int x_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  auto* f = as_codec(file);
  auto* in = static_cast<const std::uint8_t*>(buf);
  switch (f->kind) {
    case Kind::MainDb:
      if (f->codec) return main_write(f, in, amt, off);
      break;
    case Kind::Journal:
      return journal_write(f, in, amt, off);
    case Kind::Temp:
      return temp_write(f, in, amt, off);
    case Kind::Plain:
      break;
  }
  return f->real_write(buf, amt, off);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = as_codec(file);
  return f->real->pMethods->xTruncate(f->real, size);
}
int x_sync(sqlite3_file* file, int flags) {
  auto* f = as_codec(file);
  return f->real->pMethods->xSync(f->real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto* f = as_codec(file);
  return f->real->pMethods->xFileSize(f->real, size);
}
int x_lock(sqlite3_file* file, int lock) {
  auto* f = as_codec(file);
  return f->real->pMethods->xLock(f->real, lock);
}
int x_unlock(sqlite3_file* file, int lock) {
  auto* f = as_codec(file);
  return f->real->pMethods->xUnlock(f->real, lock);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  auto* f = as_codec(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  auto* f = as_codec(file);
  if (op == SQLITE_FCNTL_PRAGMA && f->kind == Kind::MainDb) return main_pragma(f, static_cast<char**>(arg));
  if (op == SQLITE_FCNTL_VFSNAME) {
    int rc = f->real->pMethods->xFileControl(f->real, op, arg);
    if (rc == SQLITE_OK) {
      auto** name = static_cast<char**>(arg);
      char* inner = *name;
      *name = sqlite3_mprintf("%s/%z", VFS_NAME, inner);
    }
    return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  auto* f = as_codec(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int x_device_characteristics(sqlite3_file* file) {
  auto* f = as_codec(file);
  // Batch-atomic writes would bypass the rollback journal that the
  // journal handling above relies on.
  return f->real->pMethods->xDeviceCharacteristics(f->real) & ~SQLITE_IOCAP_BATCH_ATOMIC;
}
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  auto* f = as_codec(file);
  if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return f->real->pMethods->xShmMap(f->real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  auto* f = as_codec(file);
  if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  auto* f = as_codec(file);
  if (f->real->pMethods->iVersion >= 2) f->real->pMethods->xShmBarrier(f->real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  auto* f = as_codec(file);
  if (f->real->pMethods->iVersion < 2) return SQLITE_OK;
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 off, int amt, void** out) {
  auto* f = as_codec(file);
  // Memory-mapped pages would be the ciphertext: make SQLite read instead.
  if (f->kind != Kind::Plain || f->real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFetch(f->real, off, amt, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  auto* f = as_codec(file);
  if (f->kind != Kind::Plain || f->real->pMethods->iVersion < 3) return SQLITE_OK;
  return f->real->pMethods->xUnfetch(f->real, off, p);
}

// ---- vfs

std::string strip_suffix(const std::string& s, std::string_view suffix) {
  if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    return s.substr(0, s.size() - suffix.size());
  return {};
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = new (file) CodecFile();
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset());
  f->real->pMethods = nullptr;
  int rc = g_real_vfs->xOpen(g_real_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~CodecFile();
    file->pMethods = nullptr;
    return rc;
  }
  constexpr int temp_flags =
      SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = Kind::MainDb;
    f->name = name ? name : "";
    std::lock_guard lock(g_mutex);
    g_main_files.emplace(f->name, f);
  } else if ((flags & temp_flags) || name == nullptr) {
    f->kind = Kind::Temp;
    std::array<std::uint8_t, 32> key;
    std::uint64_t nonce = 0;
    base::crypto::random_bytes(key);
    base::crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce));
    f->ctr = std::make_unique<base::crypto::Aes256Ctr>(key, nonce);
    base::secure_zero(key.data(), key.size());
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    std::string db = strip_suffix(name, "-journal");
    std::lock_guard lock(g_mutex);
    // Connections to one file in this process that hold a key hold the
    // same one once it has decrypted something; prefer such a key.
    CodecFile* best = nullptr;
    for (auto [it, end] = g_main_files.equal_range(db); it != end; ++it) {
      CodecFile* m = it->second;
      if (m->keys && (best == nullptr || (m->verified && !best->verified))) best = m;
    }
    if (best != nullptr) {
      f->kind = Kind::Journal;
      f->keys = best->keys;
      f->verified = best->verified;
      f->codec = std::make_unique<PageCodec>(*f->keys);
      f->scratch.assign(PAGE_SIZE, 0);
    }
  }
  file->pMethods = &g_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real_vfs->xDelete(g_real_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real_vfs->xAccess(g_real_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real_vfs->xFullPathname(g_real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real_vfs->xDlOpen(g_real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real_vfs->xDlError(g_real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* sym))(void) {
  return g_real_vfs->xDlSym(g_real_vfs, handle, sym);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real_vfs->xDlClose(g_real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real_vfs->xRandomness(g_real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real_vfs->xSleep(g_real_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real_vfs->xCurrentTime(g_real_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real_vfs->xGetLastError ? g_real_vfs->xGetLastError(g_real_vfs, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_real_vfs->iVersion >= 2 && g_real_vfs->xCurrentTimeInt64)
    return g_real_vfs->xCurrentTimeInt64(g_real_vfs, out);
  double now = 0;
  int rc = g_real_vfs->xCurrentTime(g_real_vfs, &now);
  *out = static_cast<sqlite3_int64>(now * 86400000.0);
  return rc;
}

int do_register() {
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return rc;
  g_real_vfs = sqlite3_vfs_find(nullptr);
  if (g_real_vfs == nullptr) return SQLITE_ERROR;

  g_methods = sqlite3_io_methods{};
  g_methods.iVersion = 3;
  g_methods.xClose = x_close;
  g_methods.xRead = x_read;
  g_methods.xWrite = x_write;
  g_methods.xTruncate = x_truncate;
  g_methods.xSync = x_sync;
  g_methods.xFileSize = x_file_size;
  g_methods.xLock = x_lock;
  g_methods.xUnlock = x_unlock;
  g_methods.xCheckReservedLock = x_check_reserved_lock;
  g_methods.xFileControl = x_file_control;
  g_methods.xSectorSize = x_sector_size;
  g_methods.xDeviceCharacteristics = x_device_characteristics;
  g_methods.xShmMap = x_shm_map;
  g_methods.xShmLock = x_shm_lock;
  g_methods.xShmBarrier = x_shm_barrier;
  g_methods.xShmUnmap = x_shm_unmap;
  g_methods.xFetch = x_fetch;
  g_methods.xUnfetch = x_unfetch;

  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(real_offset()) + g_real_vfs->szOsFile;
  g_vfs.mxPathname = g_real_vfs->mxPathname;
  g_vfs.zName = VFS_NAME;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  return sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace

int register_vfs() {
  static const int rc = do_register();
  return rc;
}

int open(const std::string& path, sqlite3** db, int flags) {
  *db = nullptr;
  int rc = register_vfs();
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_open_v2(path.c_str(), db, flags, VFS_NAME);
  if (rc != SQLITE_OK) return rc;
  // Reserve room for IV and HMAC in every page of a new database (an
  // existing file keeps the layout its header gives).
  return prepare_attached(*db, "main");
}

int prepare_attached(sqlite3* db, const char* schema) {
  int reserve = static_cast<int>(RESERVE_SIZE);
  return sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
}

}  // namespace sqlcipher_codec
