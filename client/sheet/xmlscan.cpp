/*
 * Scans raw XML bytes forward, one tag at a time, and edits the text of single tags.
 * XmlScanner::next returns a start, end or empty tag with the byte offsets of the tag and of each
 * attribute. It skips text, comments, CDATA and processing instructions and refuses other <!
 * declarations. After a failure every later call returns false and the reason is kept. skipElement
 * consumes a whole element by depth. The offsets let callers cut exact byte ranges, which
 * withAttribute, withoutAttribute and openedTag reshape and applySplices stitches back into the
 * original text.
 */
#include "client/sheet/xmlscan.h"

#include <algorithm>

namespace desk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name also ends at <, which then fails as an attribute without a name.
bool endsName(char c) { return isBlank(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

const XmlAttribute* findAttribute(const XmlTag& tag, const QByteArray& name) {
    for (const XmlAttribute& a : tag.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// The one tag that `text` holds.
bool scanTag(const QByteArray& text, XmlTag& tag) {
    XmlScanner scanner(text);
    // Only the first tag is read, and an end tag does not count.
    return scanner.next(tag) && tag.type != XmlTag::Type::End;
}

}  // namespace

// Gives the name after the first colon, e.g. "x:row" gives "row".
QByteArray XmlTag::localName() const {
    qsizetype colon = name.indexOf(':');
    return colon < 0 ? name : name.mid(colon + 1);
}

// Keeps the colon, e.g. "x:row" gives "x:", so new elements can be written as prefix plus name; an
// unprefixed name gives an empty prefix.
QByteArray XmlTag::prefix() const {
    qsizetype colon = name.indexOf(':');
    return colon < 0 ? QByteArray() : name.left(colon + 1);
}

bool XmlTag::hasAttribute(const QByteArray& attribute) const {
    return findAttribute(*this, attribute) != nullptr;
}

// Matches the full qualified name and returns the unescaped value, or an empty string when the
// attribute is absent, which callers cannot tell from an empty value.
QString XmlTag::attribute(const QByteArray& attribute) const {
    const XmlAttribute* a = findAttribute(*this, attribute);
    return a != nullptr ? xmlUnescape(a->value) : QString();
}

// Returns the first attribute whose name after any prefix matches, so an id attribute is found
// under whatever prefix the document chose.
QString XmlTag::attributeByLocalName(const QByteArray& local) const {
    for (const XmlAttribute& a : attributes) {
        qsizetype colon = a.name.indexOf(':');
        if ((colon < 0 ? a.name : a.name.mid(colon + 1)) == local) return xmlUnescape(a.value);
    }
    return {};
}

// Records the reason with the byte offset where it was met and jumps to the end of the input, so
// the scanner stays stopped.
bool XmlScanner::fail(const char* why) {
    failure = QString::fromUtf8(why) + QStringLiteral(" (位置 %1)").arg(at);
    at = xml.size();
    return false;
}

bool XmlScanner::next(XmlTag& tag) {
    const qsizetype size = xml.size();
    while (true) {
        if (!failure.isEmpty()) return false;
        qsizetype open = xml.indexOf('<', at);
        if (open < 0) {
            at = size;
            return false;
        }
        at = open;
        auto skipPast = [&](const char* marker) {
            qsizetype found = xml.indexOf(marker, at);
            if (found < 0) return false;
            at = found + static_cast<qsizetype>(qstrlen(marker));
            return true;
        };
        QByteArrayView rest(xml.constData() + open, size - open);
        if (rest.startsWith("<!--")) {
            if (!skipPast("-->")) return fail("XML 注释没有结束");
            continue;
        }
        if (rest.startsWith("<![CDATA[")) {
            if (!skipPast("]]>")) return fail("XML CDATA 没有结束");
            continue;
        }
        // Any <! left after comments and CDATA is a declaration, and it is refused outright.
        if (rest.startsWith("<!")) return fail("XML 不可含有文件类型声明");
        if (rest.startsWith("<?")) {
            if (!skipPast("?>")) return fail("XML 处理指令没有结束");
            continue;
        }

        tag = XmlTag();
        tag.begin = open;
        qsizetype p = open + 1;
        bool closing = p < size && xml[p] == '/';
        if (closing) p++;
        qsizetype nameBegin = p;
        while (p < size && !endsName(xml[p])) p++;
        if (p == nameBegin) return fail("XML 标签没有名称");
        tag.name = xml.mid(nameBegin, p - nameBegin);
        if (closing) {
            while (p < size && isBlank(xml[p])) p++;
            if (p >= size || xml[p] != '>') return fail("XML 结束标签不完整");
            tag.type = XmlTag::Type::End;
            // An end tag carries no attributes; whitespace is allowed before its >.
            tag.end = at = p + 1;
            return true;
        }
        while (true) {
            while (p < size && isBlank(xml[p])) p++;
            if (p >= size) return fail("XML 标签没有结束");
            if (xml[p] == '>') {
                tag.type = XmlTag::Type::Start;
                tag.end = at = p + 1;
                return true;
            }
            if (xml[p] == '/') {
                if (p + 1 >= size || xml[p + 1] != '>') return fail("XML 标签不完整");
                tag.type = XmlTag::Type::Empty;
                tag.end = at = p + 2;
                return true;
            }
            XmlAttribute attribute;
            attribute.begin = p;
            while (p < size && !endsName(xml[p])) p++;
            if (p == attribute.begin) return fail("XML 属性没有名称");
            attribute.name = xml.mid(attribute.begin, p - attribute.begin);
            while (p < size && isBlank(xml[p])) p++;
            if (p >= size || xml[p] != '=') return fail("XML 属性没有值");
            p++;
            while (p < size && isBlank(xml[p])) p++;
            if (p >= size || (xml[p] != '"' && xml[p] != '\'')) return fail("XML 属性值没有引号");
            char quote = xml[p];
            qsizetype valueBegin = p + 1;
            // The value ends at the next matching quote; entities inside it stay escaped until
            // attribute() decodes them.
            qsizetype valueEnd = xml.indexOf(quote, valueBegin);
            if (valueEnd < 0) return fail("XML 属性值没有结束");
            attribute.value = xml.mid(valueBegin, valueEnd - valueBegin);
            if (attribute.value.contains('<')) return fail("XML 属性值含有 <");
            p = valueEnd + 1;
            attribute.end = p;
            tag.attributes.push_back(std::move(attribute));
        }
    }
}

// An empty tag ends where it is. Otherwise start and end tags are counted, and only the end tag
// that brings the depth back to zero is checked against the start's name. Running out of input
// records a failure unless one is already recorded.
bool XmlScanner::skipElement(const XmlTag& start, qsizetype& end) {
    if (start.type != XmlTag::Type::Start) {
        end = start.end;
        return true;
    }
    int depth = 1;
    XmlTag tag;
    while (next(tag)) {
        if (tag.type == XmlTag::Type::Start) depth++;
        if (tag.type == XmlTag::Type::End && --depth == 0) {
            if (tag.name != start.name) return fail("XML 结束标签不配对");
            end = tag.end;
            return true;
        }
    }
    if (!failed()) fail("XML 元素没有结束");
    return false;
}

// Keeps valid surrogate pairs and drops characters XML cannot hold: control characters other than
// tab, line feed and carriage return, lone surrogates, U+FFFE and U+FFFF. Because " is escaped as
// well as &, < and >, the result also fits inside attribute values.
QByteArray xmlEscape(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); i++) {
        QChar c = text[i];
        char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            kept.append(c);
            kept.append(text[++i]);
            continue;
        }
        bool allowed = u == 0x9 || u == 0xA || u == 0xD ||
                       (u >= 0x20 && u <= 0xFFFD && !c.isSurrogate());
        if (!allowed) continue;
        switch (u) {
        case '&': kept.append(QLatin1String("&amp;")); break;
        case '<': kept.append(QLatin1String("&lt;")); break;
        case '>': kept.append(QLatin1String("&gt;")); break;
        case '"': kept.append(QLatin1String("&quot;")); break;
        default: kept.append(c);
        }
    }
    return kept.toUtf8();
}

// Decodes the five named entities and decimal or hex character references, e.g. "a&amp;b" gives
// "a&b". An unknown name, a ; more than 12 bytes past the &, a zero code or one above U+10FFFF
// leaves the & as literal text. The work is done on bytes, so multi-byte UTF-8 passes through
// unchanged.
QString xmlUnescape(const QByteArray& text) {
    if (!text.contains('&')) return QString::fromUtf8(text);
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out.append(text[i]);
            continue;
        }
        qsizetype semi = text.indexOf(';', i);
        if (semi < 0 || semi - i > 12) {
            out.append(text[i]);
            continue;
        }
        QByteArray name = text.mid(i + 1, semi - i - 1);
        char32_t code = 0;
        if (name == "amp") code = '&';
        else if (name == "lt") code = '<';
        else if (name == "gt") code = '>';
        else if (name == "quot") code = '"';
        else if (name == "apos") code = '\'';
        else if (name.startsWith("#x") || name.startsWith("#X")) code = name.mid(2).toUInt(nullptr, 16);
        else if (name.startsWith('#')) code = name.mid(1).toUInt(nullptr, 10);
        if (code == 0 || code > 0x10FFFF) {
            out.append(text[i]);
            continue;
        }
        out.append(QString::fromUcs4(&code, 1).toUtf8());
        i = semi;
    }
    return QString::fromUtf8(out);
}

// Replaces the text of an existing attribute in place, or adds it before the closing / or >: with
// value 5, <x:xf s="1"> becomes <x:xf s="1" numFmtId="5">. The value goes in exactly as given.
// Text that does not start with a start or empty tag is returned unchanged.
QByteArray withAttribute(const QByteArray& tagText, const QByteArray& name, const QByteArray& value) {
    XmlTag tag;
    if (!scanTag(tagText, tag)) return tagText;
    QByteArray pair = name + "=\"" + value + "\"";
    if (const XmlAttribute* a = findAttribute(tag, name)) {
        return QByteArray(tagText).replace(a->begin, a->end - a->begin, pair);
    }
    qsizetype close = tag.type == XmlTag::Type::Empty ? tagText.lastIndexOf('/')
                                                       : tagText.lastIndexOf('>');
    return QByteArray(tagText).insert(close, " " + pair);
}

// Also removes the whitespace before the attribute, so <row r="3" spans="1:4"> becomes <row
// r="3">.
QByteArray withoutAttribute(const QByteArray& tagText, const QByteArray& name) {
    XmlTag tag;
    if (!scanTag(tagText, tag)) return tagText;
    const XmlAttribute* a = findAttribute(tag, name);
    if (a == nullptr) return tagText;
    qsizetype begin = a->begin;
    while (begin > 0 && isBlank(tagText[begin - 1])) begin--;
    return QByteArray(tagText).remove(begin, a->end - begin);
}

// Removes the last / of an empty tag, so <row r="3"/> becomes <row r="3">; text with no / or not
// ending in > is returned as it is.
QByteArray openedTag(const QByteArray& emptyTag) {
    qsizetype slash = emptyTag.lastIndexOf('/');
    if (slash < 0 || !emptyTag.endsWith('>')) return emptyTag;
    return QByteArray(emptyTag).remove(slash, 1);
}

// Sorts splices by start; at the same start, insertions go before replacements, and equal splices
// keep their given order. Each start is clamped to where the previous splice ended, so overlapping
// spans never copy text twice. An insertion at a row's begin and a replacement of that row
// therefore both apply, the insertion first.
QByteArray applySplices(const QByteArray& text, std::vector<Splice> splices) {
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        if (a.begin != b.begin) return a.begin < b.begin;
        return (a.begin == a.end) && (b.begin != b.end);
    });
    QByteArray out;
    out.reserve(text.size());
    qsizetype at = 0;
    for (const Splice& s : splices) {
        qsizetype begin = std::clamp(s.begin, at, text.size());
        qsizetype end = std::clamp(s.end, begin, text.size());
        out.append(text.constData() + at, begin - at);
        out.append(s.with);
        at = end;
    }
    out.append(text.constData() + at, text.size() - at);
    return out;
}

}  // namespace desk
