/*
 * Builds the fixture database once per process in a scratch folder and keeps its file bytes, then
 * turns fuzz input into patched copies of those bytes and reads a database back through its tables
 * and indexes. The scratch folder, the fixture image and the patch areas are function-local
 * statics, so the first call to fixtureImage or fixtureAreas builds the fixture. The areas come
 * from the unpatched fixture's committed header and object index, and mutatedImage aims its
 * patches at them. readEverything caps each walk at stepLimit steps, so a looping chain in a
 * damaged file still ends.
 */
#include "fuzz/fixture.h"

#include "fuzz/support.h"

#include "engine/os.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

REGISTER_OWNED(FuzzOwner)
REGISTER_OWNED(FuzzItem)

FixtureTables::FixtureTables() {
    owners = new dbRegisteredTable<FuzzOwner>;
    items = new dbRegisteredTable<FuzzItem>;
}

FixtureTables::~FixtureTables() {
    delete items;
    delete owners;
}

// A small file (512 KiB, an index of 9216 entries) keeps every fuzz run cheap.
QuietDatabase::QuietDatabase(dbAccessType access) : dbDatabase(access, 524288, 524288, 8192, 1) {}

// Query, open and inverse-reference errors and NoError are dropped, so a failed open shows only as
// open returning false. Every other class is thrown as dbException, which the targets catch.
void QuietDatabase::reportError(int errClass, const char* msg, int arg) {
    switch (errClass) {
      case QueryError:
      case DatabaseOpenError:
      case InconsistentInverseReference:
      case NoError:
        return;
      default:
        // Relies on the numbering of the error classes: any class after DatabaseReadOnly is
        // ignored rather than thrown.
        if (errClass > DatabaseReadOnly) return;
        throw dbException(errClass, msg, arg);
    }
}

const std::string& fuzzScratchDir() {
    // Runs once. mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the template, and a failure aborts the run.
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kesto-fuzz-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("kesto fuzz: mkdtemp");
            std::abort();
        }
        std::string made = buf.data();
        // A static destroyed at process exit: it removes the monitor segments and the whole
        // folder, and the error_code overload keeps the removal from throwing during exit.
        static struct Remover {
            std::string path;
            ~Remover() {
                dbRemoveMonitorSegments(path);
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{made};
        return made;
    }();
    return dir;
}

namespace {

// Makes 4 owners and 40 items whose fields vary with i. For example, i=14 gives number -14, price
// 17.5, owner owners[2], two owner references, no values, four tags, two dates and a 5-byte
// picture. Each i divisible by 5 gets a null owner.
void fillFixture(dbDatabase& db) {
    static const int4 scores[] = {3, 1, 4, 1, 5};
    static const char* const tagTexts[] = {"red", "", "O'Brien", "\xb9\xdc"};
    static const int1 jpeg[] = {-1, -40, -1, -32, 0, 16, 74, 70};
    std::vector<dbReference<FuzzOwner>> owners;
    std::vector<std::string> texts;
    // The 44 texts stay under the reserved 100, so the vector never reallocates and the c_str
    // pointers stored in records stay valid until insert.
    texts.reserve(100);
    for (int i = 0; i < 4; i++) {
        FuzzOwner o;
        texts.push_back("O" + std::to_string(i));
        o.id = texts.back().c_str();
        o.name = i == 0 ? "" : "owner";
        o.rank = i * 10;
        o.scores.assign(scores, i + 1);
        owners.push_back(db.insert(o));
    }
    for (int i = 0; i < 40; i++) {
        FuzzItem r;
        r.number = i % 7 == 0 ? -i : i;
        r.price = i * 1.25;
        texts.push_back("item " + std::to_string(i % 30));
        r.name = texts.back().c_str();
        r.active = i % 2 == 0;
        r.owner = i % 5 == 0 ? dbReference<FuzzOwner>() : owners[size_t(i) % owners.size()];
        r.owners.assign(owners.data(), i % 4);
        // Every ninth item, counting from 0, gets the stamp -1.
        r.when = dbDateTime(i % 9 == 0 ? -1 : 1700000000 + i * 86400);
        r.level = int1(i - 20);
        r.shortValue = int2(i * 1000 - 20000);
        r.big = db_int8(i) << 40;
        r.ratio = real4(i) / 8;
        int4 values[6] = {i, i + 1, i * 2, -i, 0, 7};
        r.values.assign(values, i % 7);
        r.tags.assign(tagTexts, i % 5);
        dbDateTime dates[2] = {dbDateTime(1600000000 + i), dbDateTime(-1)};
        r.dates.assign(dates, i % 3);
        r.picture.assign(jpeg, i % 9);
        db.insert(r);
    }
}

// The FixtureTables object must outlive the open. Removing the old file first makes the open
// create a new one, and the inner scope closes the database before its file is read back.
std::vector<uint8_t> makeFixture() {
    FixtureTables tables;
    std::string path = fuzzScratchDir() + "/fixture.tiv";
    std::filesystem::remove(path);
    {
        QuietDatabase db;
        db.setDropMissingFields(true);
        if (!db.open("fixture", path.c_str())) {
            std::fprintf(stderr, "kesto fuzz: cannot create the fixture database\n");
            std::abort();
        }
        fillFixture(db);
        db.commit();
        db.close();
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where patches land, found once from the fixture's committed state.
struct Areas {
    // Byte offsets of the committed and the working object index. indexBytes counts the committed
    // index's used entries at 4 bytes each.
    size_t committedIndex = 0, workingIndex = 0, indexBytes = 0;
    std::vector<std::pair<size_t, size_t>> objects;   // position and size of each live object
};

// The header's root[curr] is the committed root and the other root is the working one. Object ids
// start at 1, and free or zero entries are skipped. A record's size is read from its first int4,
// while other kinds take a fixed size from dbInternalObjectSize. Any entry whose first 4 bytes
// fall past the file end is left out.
Areas findAreas(const std::vector<uint8_t>& image) {
    Areas a;
    const dbHeader* h = reinterpret_cast<const dbHeader*>(image.data());
    const dbIndexRoot& c = h->root[h->curr];
    const dbIndexRoot& w = h->root[1 - h->curr];
    a.committedIndex = size_t(c.index);
    a.workingIndex = size_t(w.index);
    a.indexBytes = size_t(c.indexUsed) * 4;
    const offs_t* index = reinterpret_cast<const offs_t*>(image.data() + c.index);
    for (int4 oid = 1; oid < c.indexUsed; oid++) {
        offs_t e = index[oid];
        if ((e & dbFreeHandleFlag) != 0 || e == 0) continue;
        size_t pos = e & ~dbFlagsMask;
        size_t kind = e & dbFlagsMask;
        if (pos + 4 > image.size()) continue;
        size_t size = kind == dbRecordKind ? size_t(*reinterpret_cast<const int4*>(image.data() + pos))
                                           : size_t(dbInternalObjectSize[kind]);
        a.objects.emplace_back(pos, size);
    }
    return a;
}

const Areas& fixtureAreas() {
    static const Areas areas = findAreas(fixtureImage());
    return areas;
}

// Picks one of 20 values by choice % 20; the last three follow the file size. For example, choice
// 37 gives 37 % 20 = 17, which is fileSize itself.
uint32_t tellingValue(uint8_t choice, size_t fileSize) {
    const uint32_t values[] = {0, 1, 2, 4, 7, 8, 12, 16, 48, 4096, 8193, 8194, 65536,
                               0x7FFFFFFF, 0x80000000u, 0x80000001u, 0xFFFFFFFFu,
                               uint32_t(fileSize), uint32_t(fileSize - 16), uint32_t(fileSize + 16)};
    return values[choice % (sizeof values / sizeof values[0])];
}

} // namespace

void writeImage(const std::string& path, const std::vector<uint8_t>& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_REQUIRE(f != nullptr);
    FUZZ_REQUIRE(std::fwrite(image.data(), 1, image.size(), f) == image.size());
    FUZZ_REQUIRE(std::fclose(f) == 0);
}

const std::vector<uint8_t>& fixtureImage() {
    static const std::vector<uint8_t> image = makeFixture();
    return image;
}

// Applies up to 64 patches. Each op byte gives area = op % 6 and kind = (op / 6) % 3. For example,
// op 20 writes up to 8 raw bytes into the working index, and op 13 flips a byte in the committed
// index. The areas describe the untruncated fixture, so every write checks the current size. Area
// 5 cuts the file to u32 % (size + 1) bytes, and an empty image ends the loop.
std::vector<uint8_t> mutatedImage(const uint8_t* data, size_t size) {
    const Areas& areas = fixtureAreas();
    std::vector<uint8_t> image = fixtureImage();
    FuzzInput in(data, size);
    for (int patch = 0; patch < 64 && !in.empty() && !image.empty(); patch++) {
        uint8_t op = in.byte();
        int area = op % 6, kind = (op / 6) % 3;
        size_t at;
        switch (area) {
          case 0: at = in.u32() % sizeof(dbHeader); break;
          case 1: at = areas.committedIndex + in.u32() % areas.indexBytes; break;
          case 2: at = areas.workingIndex + in.u32() % areas.indexBytes; break;
          case 3: {
            const auto& object = areas.objects[in.u32() % areas.objects.size()];
            // The max with 1 keeps a zero-size object from causing a modulo by zero.
            at = object.first + in.u16() % std::max<size_t>(object.second, 1);
            break;
          }
          case 4: at = in.u32() % image.size(); break;
          default:
            image.resize(in.u32() % (image.size() + 1));
            continue;
        }
        if (kind == 0) {
            size_t n = in.byte() % 9;
            for (size_t i = 0; i < n; i++) {
                uint8_t b = in.byte();
                if (at + i < image.size()) image[at + i] = b;
            }
        } else if (kind == 1) {
            uint32_t v = tellingValue(in.byte(), fixtureImage().size());
            // Aligned down so that the 32-bit value covers one whole 4-byte field.
            at &= ~size_t(3);
            for (size_t i = 0; i < 4 && at + i < image.size(); i++) image[at + i] = uint8_t(v >> (8 * i));
        } else if (at < image.size()) {
            // The OR with 1 guarantees a nonzero mask, so the byte always changes.
            image[at] ^= uint8_t(in.byte() | 1);
        }
    }
    return image;
}

namespace {

// At most this many steps through one table or selection: a damaged chain may loop.
constexpr size_t stepLimit = 10000;

// Fetches only when the select found records. It starts from the cursor's current record and stops
// at the chain's end or after stepLimit records.
template <class T>
size_t walk(dbCursor<T>& cursor, size_t found, void (*touch)(const T&)) {
    size_t seen = 0;
    if (found == 0) return 0;
    T* r = cursor.get();
    for (; r != nullptr && seen < stepLimit; r = cursor.fetchNext()) {
        touch(*r);
        seen++;
    }
    return seen;
}

// A volatile sink keeps the field reads from being optimised away.
volatile uint64_t sink;

void touchOwner(const FuzzOwner& o) {
    uint64_t h = std::strlen(o.id) + std::strlen(o.name) + uint64_t(o.rank);
    for (int i = 0; i < o.scores.size(); i++) h += uint64_t(o.scores[i]);
    sink = sink + h;
}

void touchItem(const FuzzItem& r) {
    uint64_t h = uint64_t(r.number) + std::strlen(r.name) + uint64_t(r.when.getStamp()) + r.owner.getOid();
    for (int i = 0; i < r.owners.size(); i++) h += r.owners[i].getOid();
    for (int i = 0; i < r.values.size(); i++) h += uint64_t(r.values[i]);
    for (int i = 0; i < r.tags.size(); i++) h += std::strlen(r.tags[i]);
    for (int i = 0; i < r.dates.size(); i++) h += uint64_t(r.dates[i].getStamp());
    for (int i = 0; i < r.picture.size(); i++) h += uint64_t(r.picture[i]);
    sink = sink + h;
}

} // namespace

// Walks the owners whole and by a hash lookup, then the items under each condition. The returned
// count adds up every walk, so a record may be counted more than once.
size_t readEverything(dbDatabase& db) {
    size_t seen = 0;
    dbCursor<FuzzOwner> owners;
    seen += walk(owners, owners.select(), touchOwner);
    seen += walk(owners, owners.select("id='O2'"), touchOwner);

    dbCursor<FuzzItem> items;
    static const char* const conditions[] = {
        "",                                                 // the whole chain
        "name='item 7'",                                    // hash
        "number between 3 and 12",                          // T-tree on an int
        "when.stamp >= 1700100000 order by when.stamp desc",   // T-tree on a date, ordered
        "ratio > 1.5 order by name",                        // T-tree on a real; sort by text
        "owner is not null and owner.name = 'owner' and active",  // through references
        "exists i: (values[i] = 7) order by price",         // arrays
        "current = first or current = last",
    };
    for (const char* condition : conditions) {
        // An empty condition selects the whole table with select() instead of compiling empty
        // text.
        seen += walk(items, *condition == '\0' ? items.select() : items.select(condition), touchItem);
    }
    (void)db;
    return seen;
}
