// A zip archive held in memory (the container of an .xlsx workbook), through libzip. Members
// that are not replaced are copied into the new archive as they were, compressed bytes and
// all. Every size is checked before anything is read: an archive from outside cannot make
// us read past its end or inflate a member beyond a fixed cap.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace desk {

class ZipArchive {
  public:
    // The largest member that is read, inflated.
    static constexpr qint64 maxMemberSize = 64 << 20;

    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the archive in `bytes`; an empty archive when `bytes` is empty. False with the
    // reason in `error` when they are not a sound zip archive.
    bool open(const QByteArray& bytes, QString* error = nullptr);

    QStringList names() const;
    bool contains(const QString& name) const;
    // A member's bytes, inflated and checked against its CRC.
    bool read(const QString& name, QByteArray& bytes, QString* error = nullptr) const;
    // Replaces a member, or adds it when there is none of that name (deflated, dated
    // 1980-01-01 00:00 so that the same members always give the same archive bytes).
    bool write(const QString& name, const QByteArray& bytes, QString* error = nullptr);
    bool remove(const QString& name, QString* error = nullptr);

    // The archive with every change; the archive stays open for more.
    bool save(QByteArray& bytes, QString* error = nullptr);

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace desk
