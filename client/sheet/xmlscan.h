// Finds the tags of an XML part without building a tree, so that a few elements can be
// replaced while every other byte of the part stays exactly as it was. Enough XML for the
// parts of a workbook: tags, attributes, comments, processing instructions and CDATA; a
// document type declaration is refused (workbooks have none, and entities could change
// what is read). Every read is bounds-checked; a broken part gives an error, never a crash.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace desk {

struct XmlAttribute {
    QByteArray name;
    QByteArray value;      // as written, entities not read
    qsizetype begin = 0;   // bytes [begin, end) of the part: name="value"
    qsizetype end = 0;
};

struct XmlTag {
    enum class Type { Start, End, Empty };   // <a>, </a>, <a/>
    Type type = Type::Start;
    qsizetype begin = 0;   // the tag is bytes [begin, end) of the part
    qsizetype end = 0;
    QByteArray name;       // as written, prefix included
    std::vector<XmlAttribute> attributes;

    QByteArray localName() const;
    // "x:" for "x:row", "" without a prefix.
    QByteArray prefix() const;
    bool is(const char* local) const { return localName() == local; }
    bool opens() const { return type != Type::End; }
    bool hasAttribute(const QByteArray& name) const;
    // The value with its entities read; "" when there is none.
    QString attribute(const QByteArray& name) const;
    // The value of the first attribute whose local name is `local` ("r:id" for "id").
    QString attributeByLocalName(const QByteArray& local) const;
};

class XmlScanner {
  public:
    explicit XmlScanner(const QByteArray& xml) : xml(xml) {}

    // The next tag; false at the end of the part or on an error (then error() is set).
    bool next(XmlTag& tag);
    // Skips to the end tag that closes `start` (nothing to skip for an empty tag); the end
    // tag's end in `end`.
    bool skipElement(const XmlTag& start, qsizetype& end);
    const QString& error() const { return failure; }
    bool failed() const { return !failure.isEmpty(); }

  private:
    bool fail(const char* why);

    const QByteArray& xml;
    qsizetype at = 0;
    QString failure;
};

// Text for an element's content or an attribute value: &, <, >, " escaped, and characters
// that XML cannot hold dropped.
QByteArray xmlEscape(const QString& text);
// Entities and character references read.
QString xmlUnescape(const QByteArray& text);

// The text of a start or empty tag with `name` set to `value` (added when missing).
QByteArray withAttribute(const QByteArray& tag, const QByteArray& name, const QByteArray& value);
// The text of a start or empty tag without `name`.
QByteArray withoutAttribute(const QByteArray& tag, const QByteArray& name);
// "<a b='1'/>" becomes "<a b='1'>".
QByteArray openedTag(const QByteArray& emptyTag);

// A change to a part: bytes [begin, end) replaced by `with` (an insertion when begin == end).
struct Splice {
    qsizetype begin = 0;
    qsizetype end = 0;
    QByteArray with;
};
// Applies splices that do not overlap; insertions at one place keep their order and come
// before a replacement that starts there.
QByteArray applySplices(const QByteArray& text, std::vector<Splice> splices);

}  // namespace desk
