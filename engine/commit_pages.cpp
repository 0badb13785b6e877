// Counting the pages that commits write, by what they hold: the measure by which the
// cost of a durable commit is judged (bench/engine prints it). A commit's flushes
// write every page of the mapping that the transaction marked as changed; those pages
// are known from the working index as well: the places of the objects it made or copied,
// the working index pages it changed, the index pages the last commit copied into
// this working index, the bitmap pages changed in place (by this transaction, and
// by the last commit after its switch), the header page (once: the second flush
// writes the working root's fields together with the switch) and the tail links
// written in place.
#include "engine/database.h"
#include "engine/class.h"

#include <algorithm>
#include <utility>

namespace {

using Counts = dbDatabase::dbCommitPageCounts;

const char* const kindNames[Counts::KindCount] = {
    "header page, with the switch",
    "index pages, changed entries",
    "index pages, carried from the last commit",
    "bitmap pages",
    "hash bucket pages",
    "T-tree nodes",
    "table definition rows",
    "records",
    "hash items and heads, T-tree roots",
    "tail links written in place",
};

// The pages [pos, pos + size) lies on, each with the kind of what it holds.
void addPages(std::vector<std::pair<nat4, int>>& pages, size_t pos, size_t size, int kind) {
    if (size == 0) size = 1;
    for (size_t p = pos / dbPageSize; p <= (pos + size - 1) / dbPageSize; p++) {
        pages.emplace_back((nat4)p, kind);
    }
}

}  // namespace

const char* dbDatabase::dbCommitPageCounts::kindName(int kind) {
    return kind >= 0 && kind < KindCount ? kindNames[kind] : "?";
}

nat8 dbDatabase::dbCommitPageCounts::total() const {
    nat8 sum = 0;
    for (nat8 n : pages) sum += n;
    return sum;
}

void dbDatabase::setCommitPageCounting(bool on) {
    pageCounting = on;
    pageCounts = dbCommitPageCounts();
    carriedIndexPages.clear();
    bitmapPagesAfterSwitch.clear();
}

void dbDatabase::countCommitPages(int c, int w) {
    const dbIndexRoot* roots = header->root;
    const offs_t* committed = index[c];
    const offs_t* working = index[w];
    std::vector<std::pair<nat4, int>> pages;
    pages.emplace_back(0, Counts::Header);
    for (offs_t pos : carriedIndexPages) {
        addPages(pages, pos, dbPageSize, Counts::IndexCarried);
    }
    carriedIndexPages.clear();

    auto isTableRow = [&](oid_t oid) {
        if (oid == dbMetaTableId) return true;
        for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextDbTable) {
            if (t->tableId == oid) return true;
        }
        return false;
    };
    auto kindOf = [&](oid_t oid, offs_t entry) {
        if (oid >= dbBitmapId && oid < dbFirstUserId) return (int)Counts::Bitmap;
        switch (entry & dbFlagsMask) {
          case dbRecordKind: return (int)(isTableRow(oid) ? Counts::TableRow : Counts::Record);
          case dbPageKind: return (int)Counts::HashBucket;
          case dbTreeNodeKind: return (int)Counts::TreeNode;
          default: return (int)Counts::SmallObject;
        }
    };

    // The working index moved in this transaction (it grew): all of it is new.
    bool indexMoved = roots[w].index != roots[c].shadowIndex;
    size_t indexPages = (currIndexSize + dbHandlesPerPage - 1) / dbHandlesPerPage;
    std::vector<nat4> changedPages;
    if (indexMoved) {
        for (size_t p = 0; p < indexPages; p++) changedPages.push_back((nat4)p);
    } else {
        changedPages = dirtyPagesBelow(indexPages);
    }
    auto addObject = [&](size_t oid) {
        offs_t now = working[oid];
        if (!(now & dbFreeHandleFlag)) addPages(pages, now & ~dbFlagsMask, objectSize(now), kindOf((oid_t)oid, now));
    };
    for (size_t p : changedPages) {
        addPages(pages, (size_t)(nat4)roots[w].index + p * dbPageSize, dbPageSize, Counts::IndexChanged);
        size_t from = p * dbHandlesPerPage, to = std::min(currIndexSize, (p + 1) * dbHandlesPerPage);
        size_t compared = std::clamp(committedIndexSize, from, to);
        dbForEachDifference(working, committed, from, compared, addObject);
        for (size_t oid = compared; oid < to; oid++) addObject(oid);   // oids new in this transaction
    }

    // Bitmap pages are changed in place: those this transaction changed, and those
    // the last commit changed after its switch (releasing places).
    for (const auto& changed : bitmapBefore) {
        addPages(pages, working[changed.first] & ~dbFlagsMask, dbPageSize, Counts::Bitmap);
    }
    for (oid_t page : bitmapPagesAfterSwitch) {
        if (page < currIndexSize && !(working[page] & dbFreeHandleFlag)) {
            addPages(pages, working[page] & ~dbFlagsMask, dbPageSize, Counts::Bitmap);
        }
    }
    bitmapPagesAfterSwitch.clear();

    // An append writes the committed last record's next link in place, unless that
    // record was copied anyway.
    auto tailOf = [&](oid_t table) {
        if (table >= committedIndexSize || committed[table] == working[table]) return;
        offs_t before = committed[table], now = working[table];
        if ((before | now) & (dbFreeHandleFlag | dbFlagsMask)) return;
        oid_t last = (oid_t)((const dbTable*)(baseAddr + before))->lastRow;
        if (last == 0 || last >= committedIndexSize || last == (oid_t)((const dbTable*)(baseAddr + now))->lastRow
            || committed[last] != working[last] || (committed[last] & (dbFreeHandleFlag | dbFlagsMask))) {
            return;
        }
        addPages(pages, committed[last] + offsetof(dbRecord, next), sizeof(int4), Counts::TailLink);
    };
    tailOf(dbMetaTableId);
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextDbTable) {
        tailOf(t->tableId);
    }

    std::sort(pages.begin(), pages.end());
    nat4 last = 0;
    bool any = false;
    for (const auto& [page, kind] : pages) {
        if (any && page == last) continue;
        pageCounts.pages[kind] += 1;
        last = page;
        any = true;
    }
    pageCounts.commits += 1;

    // After the switch the changed index pages (and the last, partial one) are copied
    // into the next working index: the next commit writes them.
    if (roots[c].indexSize == roots[w].indexSize) {
        size_t fullPages = currIndexSize / dbHandlesPerPage;
        for (size_t p : dirtyPagesBelow(fullPages)) {
            carriedIndexPages.push_back((offs_t)((size_t)(nat4)roots[c].index + p * dbPageSize));
        }
        for (size_t p = fullPages; p < indexPages; p++) {
            carriedIndexPages.push_back((offs_t)((size_t)(nat4)roots[c].index + p * dbPageSize));
        }
    } else {
        for (size_t p = 0; p < indexPages; p++) {
            carriedIndexPages.push_back((offs_t)((size_t)(nat4)roots[w].shadowIndex + p * dbPageSize));
        }
    }
}
