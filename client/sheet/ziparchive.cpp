/*
 * Holds a zip archive in memory through a libzip buffer source. open copies the bytes into a
 * buffer that libzip owns, opens the archive on that source and keeps an extra reference to the
 * source. read, remove and write work on the open archive, and write stages each member deflated
 * and stamped with one fixed time. save closes the archive, which writes the result into the kept
 * source, reads those bytes back out and opens them again, so the object stays usable after each
 * save. State holds the only shared pointers, and a non-null archive means an archive is open.
 */
#include "client/sheet/ziparchive.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace desk {

struct ZipArchive::State {
    zip_source_t* source = nullptr;
    zip_t* archive = nullptr;

    ~State() { close(); }

    // Discards the archive, dropping changes not yet saved, before releasing the kept reference to
    // its source.
    void close() {
        if (archive != nullptr) zip_discard(archive);
        if (source != nullptr) zip_source_free(source);
        archive = nullptr;
        source = nullptr;
    }
};

namespace {

// Sets the reason only when the caller passed somewhere to put it, and returns false so that
// callers can return its result directly.
bool fail(QString* error, const QString& why) {
    if (error != nullptr) *error = why;
    return false;
}

QString zipError(zip_error_t* error) { return QString::fromLocal8Bit(zip_error_strerror(error)); }

// A copy of `bytes` that libzip owns and frees: writing the archive replaces the buffer's
// data, and libzip then frees what it holds whether it allocated it or not. Empty bytes need
// no copy (libzip keeps no pointer for them).
void* ownedCopy(const QByteArray& bytes) {
    if (bytes.isEmpty()) return nullptr;
    // A failed malloc also returns null; callers tell it from empty input by checking
    // bytes.isEmpty().
    void* copy = std::malloc(static_cast<size_t>(bytes.size()));
    if (copy != nullptr) std::memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
    return copy;
}

// The time every written member carries: the earliest a zip entry can hold, as spreadsheet
// programs write it. Left to libzip it would be the time of the write, so that the same
// workbook came out in other bytes from one second to the next (what was printed would
// differ from what was saved a moment later).
time_t memberTime() {
    // Years count from 1900 and months from 0, so year 80, month 0, day 1 is 1 January 1980 at
    // 00:00; mktime reads it as local time, and -1 lets it settle daylight saving itself.
    std::tm earliest{};
    earliest.tm_year = 80;
    earliest.tm_mday = 1;
    earliest.tm_isdst = -1;
    return std::mktime(&earliest);
}

}  // namespace

ZipArchive::ZipArchive() : state(std::make_unique<State>()) {}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::open(const QByteArray& bytes, QString* error) {
    // Drops any archive already open, so opening again replaces it.
    state->close();
    void* copy = ownedCopy(bytes);
    if (copy == nullptr && !bytes.isEmpty()) return fail(error, QStringLiteral("记忆体不足."));
    zip_error_t failure;
    zip_error_init(&failure);
    // The final 1 hands the copy to the source, which frees it; when creation fails the copy is
    // still ours and is freed below.
    zip_source_t* source = zip_source_buffer_create(copy, bytes.size(), 1, &failure);
    if (source == nullptr) {
        std::free(copy);
        QString why = zipError(&failure);
        zip_error_fini(&failure);
        return fail(error, why);
    }
    // Empty input starts a new archive; otherwise ZIP_CHECKCONS has libzip check the archive's
    // consistency when it opens.
    int flags = bytes.isEmpty() ? ZIP_CREATE | ZIP_TRUNCATE : ZIP_CHECKCONS;
    zip_t* archive = zip_open_from_source(source, flags, &failure);
    if (archive == nullptr) {
        QString why = zipError(&failure);
        zip_error_fini(&failure);
        // No archive was made, so the source was never handed over and is freed here.
        zip_source_free(source);
        return fail(error, QStringLiteral("不是有效的 zip 档案: ") + why);
    }
    zip_error_fini(&failure);
    // The archive hands its source back on close; we read the written archive from it.
    zip_source_keep(source);
    state->source = source;
    state->archive = archive;
    return true;
}

QStringList ZipArchive::names() const {
    QStringList list;
    if (state->archive == nullptr) return list;
    zip_int64_t count = zip_get_num_entries(state->archive, 0);
    for (zip_int64_t i = 0; i < count; i++) {
        const char* name = zip_get_name(state->archive, static_cast<zip_uint64_t>(i), 0);
        if (name != nullptr) list.append(QString::fromUtf8(name));
    }
    return list;
}

bool ZipArchive::contains(const QString& name) const {
    return state->archive != nullptr &&
           zip_name_locate(state->archive, name.toUtf8().constData(), 0) >= 0;
}

bool ZipArchive::read(const QString& name, QByteArray& bytes, QString* error) const {
    if (state->archive == nullptr) return fail(error, QStringLiteral("没有开启的 zip 档案."));
    // Names are matched as UTF-8 and with flags 0, so the case must match.
    zip_int64_t index = zip_name_locate(state->archive, name.toUtf8().constData(), 0);
    if (index < 0) return fail(error, QStringLiteral("zip 档案缺少 ") + name);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state->archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
        return fail(error, zipError(zip_get_error(state->archive)));
    }
    // The declared size is checked before anything is allocated: 64 << 20 is 67108864 bytes.
    if (stat.size > static_cast<zip_uint64_t>(maxMemberSize)) {
        return fail(error, name + QStringLiteral(" 太大."));
    }
    zip_file_t* file = zip_fopen_index(state->archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return fail(error, zipError(zip_get_error(state->archive)));
    QByteArray data(static_cast<qsizetype>(stat.size), Qt::Uninitialized);
    qsizetype done = 0;
    bool ok = true;
    // zip_fread may return fewer bytes than asked for; 0 or a negative count before the declared
    // size is reached ends the read as a failure.
    while (done < data.size()) {
        zip_int64_t n = zip_fread(file, data.data() + done, static_cast<zip_uint64_t>(data.size() - done));
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    // Reading on to the end makes libzip check the CRC and that nothing follows.
    char extra;
    if (ok && zip_fread(file, &extra, 1) != 0) ok = false;
    // The reason is taken before zip_fclose, which frees the file handle that holds it.
    QString why = ok ? QString() : zipError(zip_file_get_error(file));
    zip_fclose(file);
    if (!ok) return fail(error, name + QStringLiteral(" 读取失败: ") + why);
    bytes = data;
    return true;
}

bool ZipArchive::write(const QString& name, const QByteArray& bytes, QString* error) {
    if (state->archive == nullptr) return fail(error, QStringLiteral("没有开启的 zip 档案."));
    void* copy = ownedCopy(bytes);
    if (copy == nullptr && !bytes.isEmpty()) return fail(error, QStringLiteral("记忆体不足."));
    // As in open, the source takes ownership of the copy only when it is created.
    zip_source_t* source = zip_source_buffer(state->archive, copy, bytes.size(), 1);
    if (source == nullptr) {
        std::free(copy);
        return fail(error, zipError(zip_get_error(state->archive)));
    }
    zip_int64_t index = zip_file_add(state->archive, name.toUtf8().constData(), source,
                                     ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // zip_file_add did not take the source, so it is still ours to free.
        zip_source_free(source);
        return fail(error, zipError(zip_get_error(state->archive)));
    }
    if (zip_set_file_compression(state->archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 0) != 0 ||
        zip_file_set_mtime(state->archive, static_cast<zip_uint64_t>(index), memberTime(), 0) != 0) {
        return fail(error, zipError(zip_get_error(state->archive)));
    }
    return true;
}

bool ZipArchive::remove(const QString& name, QString* error) {
    if (state->archive == nullptr) return fail(error, QStringLiteral("没有开启的 zip 档案."));
    zip_int64_t index = zip_name_locate(state->archive, name.toUtf8().constData(), 0);
    // A member that is not there counts as removed.
    if (index < 0) return true;
    if (zip_delete(state->archive, static_cast<zip_uint64_t>(index)) != 0) {
        return fail(error, zipError(zip_get_error(state->archive)));
    }
    return true;
}

bool ZipArchive::save(QByteArray& bytes, QString* error) {
    if (state->archive == nullptr) return fail(error, QStringLiteral("没有开启的 zip 档案."));
    // zip_close writes every change into the kept source; when it fails, state->archive is left as
    // it was.
    if (zip_close(state->archive) != 0) {
        QString why = zipError(zip_get_error(state->archive));
        return fail(error, QStringLiteral("zip 档案写入失败: ") + why);
    }
    state->archive = nullptr;

    // Seeks to the end to learn the size, back to the start, then reads it all in one call; a
    // short read fails.
    zip_source_t* source = state->source;
    QByteArray written;
    bool ok = zip_source_open(source) == 0;
    if (ok) {
        ok = zip_source_seek(source, 0, SEEK_END) == 0;
        zip_int64_t size = ok ? zip_source_tell(source) : -1;
        ok = ok && size >= 0 && zip_source_seek(source, 0, SEEK_SET) == 0;
        if (ok) {
            written.resize(static_cast<qsizetype>(size));
            ok = zip_source_read(source, written.data(), static_cast<zip_uint64_t>(size)) == size;
        }
        zip_source_close(source);
    }
    if (!ok) {
        QString why = zipError(zip_source_error(source));
        // Frees the source too, so after a failed save no archive is open.
        state->close();
        return fail(error, QStringLiteral("zip 档案写入失败: ") + why);
    }
    bytes = written;
    // Reopens on the written bytes so more changes can follow; `bytes` is already set even if this
    // reopen fails.
    return open(written, error);
}

}  // namespace desk
