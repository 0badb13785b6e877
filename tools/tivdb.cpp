// tivdb: inspects Kesto database files.
//
//   tivdb create NAME        creates NAME.tiv (no tables, the programs' parameters)
//   tivdb create --schema server|client NAME
//                            creates NAME.tiv with the tables of KestoServer (24) or
//                            KestoClient (19), as the program's first open makes them
//   tivdb info FILE          header, both roots and the open count as key=value lines
//   tivdb tables FILE        table definition rows with their fields
//   tivdb object FILE OID    index entry and hex dump of one object
//   tivdb check FILE         consistency of the committed state: one line per problem
//                            (exit 1), or on a sound file what was checked (exit 0)
//   tivdb --help             the commands, on stdout
//
// Files are only read (create aside), and a damaged file gives messages, never a
// crash. info, tables and object read only the parts they show; check reads it all.
// check on a database that another process has open joins it read-only and checks
// under a shared lock.
#include "engine/check.h"
#include "engine/engine.h"
#include "engine/os.h"
#include "records/appdb.h"
#include "records/filesystem.h"
#include "records/registration.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A database file read piece by piece: the commands that show a part of it read only
// that part (a 2 GB file's header without the file).
class FileReader {
  public:
    FileReader() = default;
    ~FileReader() {
        if (fd >= 0) close(fd);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool open(const char* name) {
        path = name;
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "tivdb: cannot open %s: %s\n", name, std::strerror(errno));
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size > (off_t)dbMaxFileSize) {
            std::fprintf(stderr, "tivdb: %s: unreadable or larger than any database\n", name);
            return false;
        }
        size = (size_t)st.st_size;
        return true;
    }
    // The n bytes at pos, which the caller has checked to lie inside the file.
    bool read(size_t pos, size_t n, void* dst) {
        size_t done = 0;
        while (done < n) {
            ssize_t got = pread(fd, (byte*)dst + done, n - done, (off_t)(pos + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                std::fprintf(stderr, "tivdb: cannot read %s: %s\n", path,
                             got < 0 ? std::strerror(errno) : "the file ended early");
                return false;
            }
            done += (size_t)got;
        }
        return true;
    }

    size_t size = 0;

  private:
    int fd = -1;
    const char* path = "";
};

bool readWholeFile(const char* path, std::vector<byte>& data) {
    FileReader file;
    if (!file.open(path)) {
        return false;
    }
    data.resize(file.size);
    return file.read(0, file.size, data.data());
}

int info(const char* path) {
    FileReader file;
    if (!file.open(path)) {
        return 2;
    }
    if (file.size < sizeof(dbHeader)) {
        std::printf("realSize=%zu\nerror=file shorter than its header\n", file.size);
        return 1;
    }
    dbHeader h;
    if (!file.read(0, sizeof h, &h)) {
        return 2;
    }
    std::printf("realSize=%zu\nfileSize=%d\ncurrentRoot=%d\ndirty=%d\ninitialized=%d\n",
                file.size, h.size, h.curr, h.dirty, h.initialized);
    for (int r = 0; r < 2; r++) {
        const dbIndexRoot& root = h.root[r];
        std::printf("root%d.indexOffset=%d\nroot%d.shadowIndexOffset=%d\nroot%d.indexCapacity=%d\n"
                    "root%d.shadowIndexCapacity=%d\nroot%d.usedIdCount=%d\nroot%d.freeIdHead=%d\n",
                    r, root.index, r, root.shadowIndex, r, root.indexSize, r, root.shadowIndexSize,
                    r, root.indexUsed, r, root.freeList);
    }
    std::printf("versionMajor=%d\nversionMinor=%d\n", h.majorVersion, h.minorVersion);
    int rc = 0;
    const char* bad = file.size >= dbPageSize ? dbValidateHeader(&h, file.size, false)
                                              : "file shorter than its header page";
    if (bad != nullptr) {
        std::printf("error=%s\n", bad);
        rc = 1;
    }
    dbMonitorView view(path);
    if (const dbSharedMonitor* m = view.get()) {
        std::printf("openCount=%d\ncommitCounter=%u\nmappingVersion=%d\nreaderCount=%d\n"
                    "writerCount=%d\n", m->openCount, m->commitCounter, m->mappingVersion,
                    m->readerCount, m->writerCount);
    } else {
        std::printf("openCount=0\n");
    }
    return rc;
}

// A string of a definition row, or "?" when it does not lie inside the row.
std::string rowString(const byte* row, size_t rowSize, size_t from, const dbVarying& v) {
    const char* text = dbRowString(row, rowSize, from, v);
    return text != nullptr ? text : "?";
}

// The committed state of a file as far as a command needs it: the header and the
// object index are read at once, each object when it is asked for.
struct Image {
    FileReader file;
    std::vector<offs_t> idx;
    size_t count = 0;
    // An object read from the file (its buffer is aligned for any of its fields).
    struct Object {
        offs_t entry = 0;
        std::vector<byte> bytes;
    };

    bool load(const char* path) {
        if (!file.open(path)) {
            return false;
        }
        if (file.size < dbPageSize) {
            std::fprintf(stderr, "tivdb: %s: file shorter than its header page\n", path);
            return false;
        }
        dbHeader h;
        if (!file.read(0, sizeof h, &h)) {
            return false;
        }
        const char* bad = dbValidateHeader(&h, file.size, false);
        if (bad != nullptr) {
            std::fprintf(stderr, "tivdb: %s: %s\n", path, bad);
            return false;
        }
        count = (size_t)h.root[h.curr].indexUsed;
        idx.resize(count);
        return file.read((size_t)h.root[h.curr].index, count * sizeof(offs_t), idx.data());
    }
    // The bytes of a live object of the kind that lies inside the file (a record of at
    // least `need` bytes); false, with nothing read, for anything else.
    bool read(oid_t oid, int kind, size_t need, Object& out) {
        out.bytes.clear();
        if (oid == 0 || oid >= count) {
            return false;
        }
        offs_t e = idx[oid];
        size_t pos = e & ~dbFlagsMask;
        if ((e & dbFreeHandleFlag) != 0 || (int)(e & dbFlagsMask) != kind || pos == 0
            || pos + sizeof(dbRecord) > file.size) {
            return false;
        }
        size_t bytes = dbInternalObjectSize[kind];
        if (kind == dbRecordKind) {
            int4 stored;
            if (!file.read(pos, sizeof stored, &stored)) {
                return false;
            }
            bytes = (size_t)(nat4)stored;
        }
        if (bytes < need || pos + bytes > file.size) {
            return false;
        }
        out.entry = e;
        out.bytes.resize(bytes);
        return file.read(pos, bytes, out.bytes.data());
    }
};

int tables(const char* path) {
    Image img;
    if (!img.load(path)) {
        return 2;
    }
    Image::Object metaRow;
    if (!img.read(dbMetaTableId, dbRecordKind, sizeof(dbTable), metaRow)) {
        std::fprintf(stderr, "tivdb: %s: the Metatable row is missing\n", path);
        return 1;
    }
    const dbTable* meta = (const dbTable*)metaRow.bytes.data();
    oid_t oid = (oid_t)meta->firstRow;
    Image::Object row;
    for (size_t steps = 0; oid != 0 && steps < img.count; steps++) {
        if (!img.read(oid, dbRecordKind, sizeof(dbTable), row)) {
            std::printf("oid %u: not a definition row\n", oid);
            return 1;
        }
        const dbTable* t = (const dbTable*)row.bytes.data();
        const byte* r = row.bytes.data();
        size_t size = row.bytes.size();
        std::printf("table %s oid=%u rows=%d fixedSize=%d columns=%d fields=%d first=%d last=%d\n",
                    rowString(r, size, 0, t->name).c_str(), oid, t->nRows,
                    t->fixedSize, t->nColumns, t->fields.size, t->firstRow, t->lastRow);
        for (int4 i = 0; i < t->fields.size; i++) {
            size_t at = (size_t)t->fields.offs + (size_t)i * sizeof(dbField);
            if (t->fields.offs < 0 || at + sizeof(dbField) > size) {
                std::printf("  field rows outside the row\n");
                break;
            }
            // The field rows lie wherever the stored offset says, aligned or not.
            dbField fd = dbLoad<dbField>(r + at);
            std::string ref = rowString(r, size, at, fd.tableName);
            std::string inv = rowString(r, size, at, fd.inverse);
            std::printf("  %s type=%d offset=%d size=%d hash=%d tree=%d%s%s%s%s\n",
                        rowString(r, size, at, fd.name).c_str(), fd.type,
                        fd.offset, fd.size, fd.hashTable, fd.tTree,
                        ref.empty() ? "" : " ref=", ref.c_str(), inv.empty() ? "" : " inverse=",
                        inv.c_str());
        }
        if (oid == (oid_t)meta->lastRow) {
            break;
        }
        oid = (oid_t)t->next;
    }
    return 0;
}

int object(const char* path, const char* oidText) {
    Image img;
    if (!img.load(path)) {
        return 2;
    }
    unsigned long long oid = 0;
    auto res = std::from_chars(oidText, oidText + std::strlen(oidText), oid);
    if (res.ec != std::errc() || *res.ptr != '\0') {
        std::fprintf(stderr, "tivdb: bad oid %s\n", oidText);
        return 2;
    }
    if (oid >= img.count) {
        std::printf("oid=%llu\nerror=beyond the used index (%zu entries)\n", oid, img.count);
        return 1;
    }
    offs_t e = img.idx[oid];
    std::printf("oid=%llu\nentry=0x%08x\n", oid, e);
    if (e & dbFreeHandleFlag) {
        std::printf("state=released\nnext=%u\n", e & ~dbFreeHandleFlag);
        return 0;
    }
    static const char* kinds[8] = {"record", "page", "treeRoot", "treeNode", "hashHead",
                                   "hashItem", "reserved", "invalid"};
    offs_t pos = e & ~dbFlagsMask;
    offs_t kind = e & dbFlagsMask;
    size_t size = dbInternalObjectSize[kind];
    if (kind == dbRecordKind && (size_t)pos + 4 <= img.file.size) {
        int4 stored;
        if (!img.file.read(pos, sizeof stored, &stored)) {
            return 2;
        }
        size = (size_t)(nat4)stored;
    }
    std::printf("kind=%s\nposition=%u\nsize=%zu\n", kinds[kind], pos, size);
    if (size == 0 || (size_t)pos + size > img.file.size) {
        std::printf("error=object lies outside the file\n");
        return 1;
    }
    std::vector<byte> bytes(size);
    if (!img.file.read(pos, size, bytes.data())) {
        return 2;
    }
    for (size_t i = 0; i < size; i += 16) {
        std::printf("%08zx ", i);
        for (size_t j = i; j < i + 16; j++) {
            if (j < size) std::printf(" %02x", bytes[j]);
            else std::printf("   ");
        }
        std::printf("  ");
        for (size_t j = i; j < i + 16 && j < size; j++) {
            byte b = bytes[j];
            std::putchar(b >= 32 && b < 127 ? b : '.');
        }
        std::putchar('\n');
    }
    return 0;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The problems found, one a line; on a sound file, what was checked.
int report(const std::vector<std::string>& problems, const dbCheckCounts& counts) {
    for (const std::string& p : problems) {
        std::printf("%s\n", p.c_str());
    }
    if (!problems.empty()) {
        return 1;
    }
    std::printf("checked %s, %s, %s and the free space (%zu of %zu bytes free): consistent\n",
                counted(counts.tables, "table", "tables").c_str(),
                counted(counts.records, "record", "records").c_str(),
                counted(counts.indexes, "index", "indexes").c_str(), counts.freeBytes,
                counts.fileBytes);
    if (counts.unreleasedBytes != 0) {
        std::printf("%zu bytes are released but still marked used: the file is open or was not "
                    "closed, and its writers or its next open clear them\n",
                    counts.unreleasedBytes);
    }
    return 0;
}

int check(const char* path) {
    bool live;
    {
        dbMonitorView view(path);
        live = view.get() != nullptr && view.get()->openCount > 0;
    }
    if (live) {
        // Join read-only and check under a shared lock: no writer can be half-way.
        dbDatabase db(dbDatabase::dbReadOnly);
        bool opened;
        {
            dbRegistrationScope noTables;
            opened = db.open("tivdb", path);
        }
        if (opened) {
            // Without the lock the mapping may be shorter than the file it describes.
            int rc = 2;
            std::vector<std::string> problems;
            dbCheckCounts counts;
            if (dbCheckOpenDatabase(db, problems, &counts)) {
                rc = report(problems, counts);
            } else {
                std::fprintf(stderr, "tivdb: %s: cannot follow the open database\n", path);
            }
            db.close();
            return rc;
        }
    }
    std::vector<byte> f;
    if (!readWholeFile(path, f)) {
        return 2;
    }
    dbCheckCounts counts;
    std::vector<std::string> problems = dbCheckImageAndIndexes(f.data(), f.size(), &counts);
    return report(problems, counts);
}

int create(const char* name) {
    dbDatabase db(dbDatabase::dbAllAccess, appDatabaseInitialSize, appDatabaseExtensionQuantum,
                  appDatabaseInitialIndexSize, appDatabaseSearchThreads);
    bool ok;
    {
        dbRegistrationScope noTables;
        ok = db.open(name);
    }
    if (!ok) {
        return 1;
    }
    db.close();
    return 0;
}

// The program's tables registered, then the program's own open (without the default
// records that the program then stores).
int createWithSchema(const std::string& schema, const char* name) {
    KestoProgram program;
    if (schema == "server") {
        program = KestoProgram::server;
    } else if (schema == "client") {
        program = KestoProgram::client;
    } else {
        std::fprintf(stderr, "tivdb: unknown schema '%s' (server or client)\n", schema.c_str());
        return 2;
    }
    std::string directory = std::filesystem::absolute(std::filesystem::path(name))
                                .parent_path().string();
    std::string unsafe = unsafeFilesystemOf(directory);
    if (!unsafe.empty()) {
        std::fprintf(stderr, "tivdb: %s lies on %s, where a database is not safe\n",
                     directory.c_str(), unsafe.c_str());
        return 1;
    }
    dbRegistrationScope programTablesOnly;
    int status = 0;
    {
        auto registration = registerTables(program);
        tivraDatabase db(dbDatabase::dbAllAccess, appDatabaseInitialSize,
                         appDatabaseExtensionQuantum, appDatabaseInitialIndexSize,
                         appDatabaseSearchThreads);
        db.setStartDirectory(directory);
        if (openProgramDatabase(db, name)) {
            db.close();
        } else {
            status = 1;
        }
    }
    return status;
}

// A command line that is not one of the commands: an error.
int usage() {
    std::fputs("usage: tivdb create [--schema server|client] NAME | info FILE | tables FILE |"
               " object FILE OID | check FILE   (tivdb --help says more)\n",
               stderr);
    return 2;
}

// Asked for: the commands and what each does, on stdout.
int help() {
    std::fputs("usage: tivdb COMMAND ...\n"
               "  create NAME                        creates NAME.tiv without tables, as the programs size it\n"
               "  create --schema server|client NAME creates NAME.tiv with the tables of KestoServer or KestoClient\n"
               "  info FILE                          shows the header, both index roots and who has the file open\n"
               "  tables FILE                        lists the table definitions with their fields\n"
               "  object FILE OID                    shows one object's index entry and its bytes\n"
               "  check FILE                         checks tables, records, indexes and free space (exit 1: damaged)\n"
               "  --help                             shows this help\n",
               stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0
                      || std::strcmp(argv[1], "help") == 0)) {
        return help();
    }
    if (argc < 3) {
        return usage();
    }
    std::string cmd = argv[1];
    if (cmd == "create" && argc == 3) return create(argv[2]);
    if (cmd == "create" && argc == 5 && std::string(argv[2]) == "--schema") {
        return createWithSchema(argv[3], argv[4]);
    }
    if (cmd == "info" && argc == 3) return info(argv[2]);
    if (cmd == "tables" && argc == 3) return tables(argv[2]);
    if (cmd == "object" && argc == 4) return object(argv[2], argv[3]);
    if (cmd == "check" && argc == 3) return check(argv[2]);
    return usage();
}
