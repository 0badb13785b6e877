/*
 * Checks a database image without writing to it. dbCheckImage runs a Checker that validates the
 * header and then records, for each allocation quantum, which object or system area owns it. It
 * compares that map with the allocation bitmap, walks the chain of released oids, and follows each
 * table's record chain. Problems are gathered as text lines, capped at 1000, and counts records
 * what was walked. dbCheckImageAndIndexes adds dbCheckIndexes, dbCheckFile maps a file first, and
 * dbCheckOpenDatabase runs the same checks on an open database under a shared transaction.
 */
#include "engine/check.h"
#include "engine/database.h"
#include "engine/file.h"
#include "engine/os.h"
#include "engine/ttree.h"

#include <cstring>

namespace {

// State of one check: base and size bound every read, and owner maps each quantum to whoever
// claimed it. idx and count are the committed index, which run sets only after the header is
// validated; record and marked assume that has happened.
struct Checker {
    const byte* base;
    size_t size;
    std::vector<std::string> problems;
    dbCheckCounts counts;
    std::vector<int4> owner;       // per quantum: 0 free, -1 system area, else oid
    // The committed index and its number of used entries: null and zero until run has checked the
    // header.
    const offs_t* idx = nullptr;
    size_t count = 0;

    // Keeps at most 1000 lines so that a badly damaged file cannot grow the report without bound;
    // later problems are dropped silently.
    void problem(const std::string& text) {
        if (problems.size() < 1000) {
            problems.push_back(text);
        }
    }

    // Marks the quanta covering [pos, pos + bytes) as owned by who, rounding the end up: with
    // quantum Q, pos 2Q and Q + 1 bytes cover quanta 2 and 3. The first quantum already owned
    // stops the claim with one problem, leaving the rest of that range unclaimed. Quanta past the
    // owner map, beyond the file, are ignored.
    void claim(size_t pos, size_t bytes, int4 who, const std::string& what) {
        size_t q = pos / dbAllocationQuantum;
        size_t end = (pos + bytes + dbAllocationQuantum - 1) / dbAllocationQuantum;
        for (; q < end && q < owner.size(); q++) {
            if (owner[q] != 0) {
                problem(what + " overlaps " + (owner[q] > 0 ? "object " + std::to_string(owner[q])
                                                            : std::string("a system area"))
                        + " at position " + std::to_string(q * dbAllocationQuantum));
                return;
            }
            owner[q] = who;
        }
    }

    // Whether quantum q is set in the bitmap. Each bitmap page holds dbPageSize * 8 bits, so q
    // selects page dbBitmapId + q / (dbPageSize * 8), then byte (q mod that) / 8 and, within it,
    // the least significant bit first. A bitmap page that is missing, beyond the index or released
    // counts as unmarked.
    bool marked(size_t q) const {
        oid_t page = dbBitmapId + (oid_t)(q / (dbPageSize * 8));
        if (page >= dbFirstUserId || page >= count || (idx[page] & dbFreeHandleFlag)) {
            return false;
        }
        const byte* bits = base + (idx[page] & ~dbFlagsMask);
        size_t inPage = q % (dbPageSize * 8);
        return (bits[inPage / 8] >> (inPage % 8)) & 1;
    }

    // A live record that lies wholly inside the file and holds at least `need` bytes;
    // null for anything else, since a damaged entry or size may point anywhere.
    const dbRecord* record(oid_t oid, size_t need = sizeof(dbRecord)) const {
        return dbImageView{base, size, idx, count}.record(oid, need);
    }

    // Returns the number of records found in the chain.
    size_t checkChain(const std::string& table, oid_t first, oid_t last, int4 nRows) {
        // prev follows the walk so that each record's back link can be compared with the oid that
        // led to it; the first record must have a back link of 0.
        oid_t oid = first, prev = 0;
        int4 n = 0;
        while (oid != 0) {
            const dbRecord* rec = record(oid);
            if (rec == nullptr) {
                problem("table " + table + ": chain reaches oid " + std::to_string(oid)
                        + ", which is not a live record");
                return (size_t)n;
            }
            if ((oid_t)rec->prev != prev) {
                problem("table " + table + ": record " + std::to_string(oid)
                        + " has previous link " + std::to_string(rec->prev) + ", expected "
                        + std::to_string(prev));
            }
            // A chain longer than the index has entries must revisit some oid, so this bounds the
            // walk even when the links form a cycle.
            if (++n > (int4)count) {
                problem("table " + table + ": record chain loops");
                return (size_t)n;
            }
            prev = oid;
            if (oid == last) {
                break;    // a dangling tail link past the last record is undone at open
            }
            oid = (oid_t)rec->next;
        }
        // Also covers an empty table: with first and last both 0 the loop never runs, and prev
        // stays 0.
        if (prev != last) {
            problem("table " + table + ": chain ends at " + std::to_string(prev)
                    + " but the last row is " + std::to_string(last));
        }
        if (n != nRows) {
            problem("table " + table + ": " + std::to_string(n) + " records in the chain, nRows "
                    + std::to_string(nRows));
        }
        return (size_t)n;
    }

    // Checks the committed state of the image and records every problem found (at most
    // 1000 lines), and what it went through in `counts`. Reads only, and only inside
    // the image: every position, size and link comes from the file and is checked
    // before it is followed; a chain that loops ends the walk. A header it cannot trust
    // ends the check after that one problem.
    void run() {
        // The header is read as a dbHeader at offset 0, so none of it may be touched before this
        // size test.
        if (size < dbPageSize) {
            problem("file shorter than its header page");
            return;
        }
        const dbHeader* h = (const dbHeader*)base;
        if (h->initialized != 1) {
            problem("file is not initialized");
            return;
        }
        // A non-null result is the reason the header is rejected; without a trusted header nothing
        // else can be followed.
        const char* bad = dbValidateHeader(h, size, false);
        if (bad != nullptr) {
            problem(bad);
            return;
        }
        // The recorded size is compared only when the header is not marked dirty.
        if (!h->dirty && (size_t)(nat4)h->size != size) {
            problem("header file size " + std::to_string(h->size) + " differs from the real size "
                    + std::to_string(size));
        }
        // h->curr selects which of the two roots is committed; the index it names, and its used
        // count, drive everything that follows.
        const dbIndexRoot& root = h->root[h->curr];
        idx = (const offs_t*)(base + root.index);
        count = (size_t)root.indexUsed;
        // One owner slot per whole quantum of the file; a trailing partial quantum gets none, and
        // claim ignores it.
        owner.assign(size / dbAllocationQuantum, 0);
        // The header page and both index copies are system areas (owner -1); index sizes count
        // 4-byte entries, hence the factor 4.
        claim(0, dbPageSize, -1, "header page");
        claim((size_t)root.index, (size_t)root.indexSize * 4, -1, "committed index");
        claim((size_t)root.shadowIndex, (size_t)root.shadowIndexSize * 4, -1, "working index");
        // oid 0 must be a released entry with no successor, since 0 ends every chain.
        if (idx[0] != dbFreeHandleFlag) {
            problem("oid 0 is not released");
        }
        // Bitmap pages take the oids from dbBitmapId up to dbFirstUserId and must be contiguous: a
        // used slot after an unused one is reported. An entry that is not a page, or reaches past
        // the file, ends the check, because marked could not read it.
        bool pagesEnded = false;
        for (oid_t p = dbBitmapId; p < dbFirstUserId && p < count; p++) {
            offs_t e = idx[p];
            if (e & dbFreeHandleFlag) {
                pagesEnded = true;
                continue;
            }
            if (pagesEnded) {
                problem("bitmap page " + std::to_string(p) + " follows an unused slot");
            }
            if ((e & dbFlagsMask) != dbPageKind || (size_t)(e & ~dbFlagsMask) + dbPageSize > size) {
                problem("bitmap page " + std::to_string(p) + " has a bad entry");
                return;
            }
        }
        // Every live object is claimed under its own oid, so claim reports overlaps with system
        // areas and with other objects. Entries that name no place in the file are reported and
        // skipped.
        dbForEachLiveObject(
            base, size, idx, count,
            [&](oid_t oid, size_t pos, size_t bytes) {
                claim(pos, bytes, (int4)oid, "object " + std::to_string(oid));
            },
            [&](oid_t oid, offs_t e, bool outside) {
                problem("object " + std::to_string(oid)
                        + (outside ? " lies outside the file" : " has a bad entry " + std::to_string(e)));
            });
        counts.fileBytes = size;
        // Compares ownership with the bitmap quantum by quantum. Unused and unmarked is free
        // space; unused but marked is counted as unreleased only in a dirty file. Any other
        // disagreement is a problem.
        for (size_t q = 0; q < owner.size(); q++) {
            bool used = owner[q] != 0;
            bool isMarked = marked(q);
            if (!used && !isMarked) {
                counts.freeBytes += dbAllocationQuantum;
            }
            if (!used && isMarked && h->dirty) {
                counts.unreleasedBytes += dbAllocationQuantum;
            } else if (used != isMarked) {
                if (used) {
                    problem("quantum at " + std::to_string(q * dbAllocationQuantum) + " of "
                            + (owner[q] > 0 ? "object " + std::to_string(owner[q])
                                            : std::string("a system area"))
                            + " is not marked in the bitmap");
                } else {
                    problem("quantum at " + std::to_string(q * dbAllocationQuantum)
                            + " is marked in the bitmap but used by nothing");
                }
            }
        }
        // Released oids.
        oid_t oid = (oid_t)root.freeList;
        // Released oids link through their index entries with the free flag masked off. Each one
        // must be inside the index and still flagged free, and taking more steps than there are
        // entries means a loop.
        for (size_t steps = 0; oid != 0; steps++) {
            if (oid >= count || !(idx[oid] & dbFreeHandleFlag) || steps > count) {
                problem("chain of released oids is broken at " + std::to_string(oid));
                break;
            }
            oid = idx[oid] & ~dbFreeHandleFlag;
        }
        // Tables.
        const dbTable* meta = (const dbTable*)record(dbMetaTableId, sizeof(dbTable));
        // The Metatable's own record must be large enough to read as a dbTable; without it no
        // table can be found.
        if (meta == nullptr) {
            problem("the Metatable row is missing");
            return;
        }
        // The Metatable's rows are the table definitions, so its chain is checked first and then
        // walked again to check each table's own chain.
        checkChain("Metatable", (oid_t)meta->firstRow, (oid_t)meta->lastRow, meta->nRows);
        oid = (oid_t)meta->firstRow;
        // steps < count stops a looping chain that checkChain has already reported; an unreadable
        // row ends the walk for the same reason.
        for (size_t steps = 0; oid != 0 && steps < count; steps++) {
            const dbTable* t = (const dbTable*)record(oid, sizeof(dbTable));
            if (t == nullptr) {
                break;
            }
            const char* stored = dbStoredTableName(t);
            // A definition without a readable stored name is reported as # followed by its oid.
            std::string name = stored != nullptr ? stored : "#" + std::to_string(oid);
            counts.tables += 1;
            counts.records += checkChain(name, (oid_t)t->firstRow, (oid_t)t->lastRow, t->nRows);
            if (oid == (oid_t)meta->lastRow) {
                break;
            }
            oid = (oid_t)t->next;
        }
    }
};

}  // namespace

// Visits the index entries from oid 1 upward and skips released ones. An entry is bad when its
// position is 0, its kind is reserved or 7, or its first 4 bytes leave the file. A record's length
// is read from its own size field; other kinds take a fixed length per kind. A length that is too
// small, or reaches past the file, is reported with outside set.
void dbForEachLiveObject(const byte* base, size_t size, const offs_t* index, size_t count,
                         const std::function<void(oid_t oid, size_t pos, size_t bytes)>& place,
                         const std::function<void(oid_t oid, offs_t entry, bool outside)>& bad) {
    for (oid_t oid = 1; oid < count; oid++) {
        offs_t e = index[oid];
        if (e & dbFreeHandleFlag) {
            continue;
        }
        // The flag bits of an entry hold the kind and the rest holds the position, so masking
        // splits them.
        size_t pos = e & ~dbFlagsMask;
        offs_t kind = e & dbFlagsMask;
        if (pos == 0 || kind == dbReservedKind || kind == 7 || pos + 4 > size) {
            bad(oid, e, false);
            continue;
        }
        size_t bytes = kind == dbRecordKind ? (size_t)(nat4)((const dbRecord*)(base + pos))->size
                                            : dbInternalObjectSize[kind];
        if (bytes < (kind == dbRecordKind ? sizeof(dbRecord) : 1) || pos + bytes > size) {
            bad(oid, e, true);
            continue;
        }
        place(oid, pos, bytes);
    }
}

// The Checker starts with empty problems, counts and owner map. counts is copied out whenever it
// is asked for, even when the check stopped early.
std::vector<std::string> dbCheckImage(const byte* base, size_t size, dbCheckCounts* counts) {
    Checker c{base, size, {}, {}, {}};
    c.run();
    if (counts != nullptr) {
        *counts = c.counts;
    }
    return c.problems;
}

// Index problems follow the image problems. dbCheckIndexes fills only counts->indexes;
// dbCheckImage has already set the rest of counts.
std::vector<std::string> dbCheckImageAndIndexes(const byte* base, size_t size, dbCheckCounts* counts) {
    std::vector<std::string> problems = dbCheckImage(base, size, counts);
    for (std::string& p : dbCheckIndexes(base, size, counts != nullptr ? &counts->indexes : nullptr)) {
        problems.push_back(std::move(p));
    }
    return problems;
}

// Opens the file read-only, takes its size from the file rather than the header, and maps exactly
// that many bytes. Each failure comes back as a single line with the system error text, and
// nothing is checked.
std::vector<std::string> dbCheckFile(const std::string& path, dbCheckCounts* counts) {
    dbMappedFile file;
    if (int err = file.open(path.c_str(), false, false)) {
        return {path + ": " + std::strerror(err)};
    }
    size_t size = (size_t)file.realSize();
    // An empty file cannot hold a header, so mapping is not attempted.
    if (size == 0) {
        return {path + ": empty or unreadable"};
    }
    if (int err = file.map(size)) {
        return {path + ": " + std::strerror(err)};
    }
    return dbCheckImageAndIndexes(file.base, size, counts);
}

// The shared lock keeps writers out while the check runs. The size comes from the header, not the
// file, and commit gives the lock up again. If the transaction cannot start, problems is left
// untouched.
bool dbCheckOpenDatabase(dbDatabase& db, std::vector<std::string>& problems, dbCheckCounts* counts) {
    if (!db.startTransaction(dbDatabase::dbSharedLock)) {
        return false;
    }
    problems = dbCheckImageAndIndexes(db.baseAddr, (size_t)(nat4)db.header->size, counts);
    db.commit();
    return true;
}
