#include "client/receipt/receipt_font.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>

#include <algorithm>
#include <cstdlib>

namespace {

// Installed Chinese faces, best first: Ming (serif) faces stand in for 細明體 and its
// kind, Hei (sans) faces for the rest.
const char* const mingFaces[] = {"AR PL UMing TW", "AR PL UMing HK", "Noto Serif CJK TC",
                                 "Noto Serif CJK SC", "AR PL UMing CN"};
const char* const heiFaces[] = {"WenQuanYi Micro Hei", "Noto Sans CJK TC", "Noto Sans CJK SC",
                                "WenQuanYi Zen Hei"};

// Returns the first face in the list that the font database has, or an empty string when none of
// them is installed.
template <size_t N>
QString firstInstalled(const char* const (&faces)[N]) {
    for (const char* face : faces) {
        QString name = QString::fromUtf8(face);
        if (QFontDatabase::hasFamily(name)) return name;
    }
    return QString();
}

// Any character at or above U+2E80 counts, so a face named in Han characters, such as 細明體, is
// taken as Chinese.
bool isChinese(QChar c) { return c.unicode() >= 0x2E80; }

bool isHeiFace(const QString& face) {
    return face.contains(QStringLiteral("黑")) || face.contains(QStringLiteral("Hei"), Qt::CaseInsensitive) ||
           face.contains(QStringLiteral("Gothic"), Qt::CaseInsensitive);
}

// Latin names of the Chinese faces that Windows machines carry.
bool isChineseFaceName(const QString& face) {
    static const char* const names[] = {"MingLiU", "PMingLiU", "MingLiU_HKSCS", "SimSun",
                                        "NSimSun", "SimHei", "KaiTi", "FangSong",
                                        "Microsoft JhengHei", "Microsoft YaHei", "DFKai-SB"};
    for (const char* n : names) {
        if (face.compare(QLatin1String(n), Qt::CaseInsensitive) == 0) return true;
    }
    return std::any_of(face.begin(), face.end(), isChinese);
}

// The requested kind is preferred and the other kind is the fallback, so a machine with only Hei
// faces still draws Ming text in Chinese; the result is empty when neither list has an installed
// face.
QString chineseFallback(bool hei) {
    QString face = hei ? firstInstalled(heiFaces) : firstInstalled(mingFaces);
    if (face.isEmpty()) face = hei ? firstInstalled(mingFaces) : firstInstalled(heiFaces);
    return face;
}

// A byte of a stored flag, kept when it says the same as `on`.
uint8_t flagByte(uint8_t stored, bool on) { return (stored != 0) == on ? stored : (on ? 1 : 0); }

// The system colours a receipt can name, as this desktop's palette shows them.
QColor systemColour(int index) {
    // The palette is read on every call, so system colours follow the current desktop; an index
    // not listed below draws black.
    const QPalette palette = QApplication::palette();
    switch (index) {
    case 5: return palette.color(QPalette::Base);              // window
    case 7: case 8: case 23: return palette.color(QPalette::WindowText);   // menu, window, info text
    case 9: return palette.color(QPalette::HighlightedText);   // caption text
    case 13: return palette.color(QPalette::Highlight);
    case 14: return palette.color(QPalette::HighlightedText);
    case 15: return palette.color(QPalette::Button);           // button face
    case 16: return palette.color(QPalette::Dark);             // button shadow
    case 17: return palette.color(QPalette::Disabled, QPalette::WindowText);   // grey text
    case 18: return palette.color(QPalette::ButtonText);
    case 20: return palette.color(QPalette::Light);            // button highlight
    case 24: return palette.color(QPalette::ToolTipBase);      // info background
    default: return QColor(Qt::black);
    }
}

}  // namespace

QFont qFontOf(const ReceiptFont& stored) {
    QFont font(QString::fromStdString(stored.face()));
    // The sign of the stored point size is dropped, and zero leaves Qt's default size.
    int points = std::abs(stored.pointSize());
    if (points > 0) font.setPointSize(points);
    font.setWeight(stored.weight <= 0 ? QFont::Normal
                                      : static_cast<QFont::Weight>(std::min(stored.weight, 1000)));
    font.setItalic(stored.italic != 0);
    font.setUnderline(stored.underline != 0);
    font.setStrikeOut(stored.strikeOut != 0);
    return font;
}

ReceiptFont receiptFontOf(const QFont& font, const ReceiptFont& base) {
    const QFont shown = qFontOf(base);
    ReceiptFont out = base;
    const QString family = font.family();
    if (family != shown.family() && family != drawingFamily(shown.family())) {
        out.setFace(family.toStdString());
    }
    // A point size is written only when it changed; a font sized in pixels is stored as a negative
    // height, so 16 px becomes -16.
    if (font.pointSize() > 0) {
        if (font.pointSize() != shown.pointSize()) out.setPointSize(font.pointSize());
    } else if (font.pixelSize() > 0) {
        out.height = -font.pixelSize();
    }
    if (font.weight() != shown.weight()) out.weight = font.weight();
    // A stored nonzero byte such as 255 is kept while its flag stays on; 0 or 1 is written only
    // when the flag changed.
    out.italic = flagByte(base.italic, font.italic());
    out.underline = flagByte(base.underline, font.underline());
    out.strikeOut = flagByte(base.strikeOut, font.strikeOut());
    return out;
}

QString drawingFamily(const QString& face) {
    if (face.isEmpty() || QFontDatabase::hasFamily(face)) return face;
    if (isChineseFaceName(face)) {
        QString chinese = chineseFallback(isHeiFace(face));
        if (!chinese.isEmpty()) return chinese;
    }
    // The font configuration's stand-in (Liberation Serif for Times New Roman, say).
    return QFontInfo(QFont(face)).family();
}

QFont drawingFont(const QFont& font) {
    QFont out = font;
    QStringList families{drawingFamily(font.family())};
    QString chinese = chineseFallback(isHeiFace(font.family()));
    // The Chinese face goes in once, after the drawing family, so Latin text uses the first face
    // and Han characters that face lacks come from the Chinese one.
    if (!chinese.isEmpty() && !families.contains(chinese)) families << chinese;
    out.setFamilies(families);
    return out;
}

QColor colourOf(int32_t stored) {
    if (isSystemColour(stored)) return systemColour(systemColourIndex(stored));
    return QColor::fromRgb(static_cast<QRgb>(rgbOfColour(stored)));
}

int32_t storedColourOf(const QColor& colour) {
    // The alpha channel is masked off, so only red, green and blue are stored.
    return colourOfRgb(static_cast<uint32_t>(colour.rgb()) & 0xFFFFFF);
}
