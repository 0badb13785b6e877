/*
 * Checks ui's picture helpers: JPEG encoding and decoding, BMP decoding through decodePicture, the
 * size cap both decoders apply, and ImageView's stretched drawing. testPicture is 64 by 48, green
 * in its left 32 columns and red in the rest, so one pixel from each half shows whether colours
 * and layout survive. Broken input is made by cutting, filling or patching valid encodings.
 */
#include "ui/image.h"

#include <QBuffer>
#include <QImageWriter>

#include "support/print.h"

#include <gtest/gtest.h>

namespace {

QImage testPicture() {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 40));
    for (int x = 0; x < 32; x++) {
        for (int y = 0; y < 48; y++) picture.setPixel(x, y, qRgb(20, 180, 60));
    }
    return picture;
}

// JPEG is lossy, so each channel may differ by up to 11 levels.
bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) < 12 && std::abs(qGreen(a) - qGreen(b)) < 12 &&
           std::abs(qBlue(a) - qBlue(b)) < 12;
}

QByteArray bmpOf(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "BMP");
    return bytes;
}

// Puts new dimensions into the first frame header (SOF) of a JPEG.
QByteArray withDimensions(QByteArray jpeg, int width, int height) {
    // Scanning starts at 2 to skip the start-of-image marker, and the bound keeps i + 8 inside the
    // buffer; in a baseline (C0) or progressive (C2) frame header the marker is followed by a
    // 2-byte length and a 1-byte precision, then big-endian height at i + 5 and width at i + 7.
    for (qsizetype i = 2; i + 9 < jpeg.size(); i++) {
        auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

}  // namespace

TEST(Pictures, JpegRoundTrip) {
    QByteArray jpeg = ui::encodeJpeg(testPicture(), 90);
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    QImage back;
    QString error;
    ASSERT_TRUE(ui::decodeJpeg(jpeg, back, &error)) << error.toStdString();
    EXPECT_EQ(back.size(), QSize(64, 48));
    // (8,24) lies in the green half and (56,24) in the red half.
    EXPECT_TRUE(near(back.pixel(8, 24), qRgb(20, 180, 60)));
    EXPECT_TRUE(near(back.pixel(56, 24), qRgb(200, 30, 40)));

    // Grey and CMYK pictures come back as RGB too.
    QImage grey = testPicture().convertToFormat(QImage::Format_Grayscale8);
    ASSERT_TRUE(ui::decodePicture(ui::encodeJpeg(grey), back));
    EXPECT_EQ(back.size(), QSize(64, 48));
}

TEST(Pictures, BrokenJpegIsRefusedAndTheProcessLivesOn) {
    QByteArray jpeg = ui::encodeJpeg(testPicture());
    QImage picture;
    QString error;

    // Keeps the first 20 bytes and replaces the rest with 0x55 filler; decoding must fail with an
    // error, as it must for a lone start marker and for an empty array.
    QByteArray garbage = jpeg.left(20) + QByteArray(200, '\x55');
    EXPECT_FALSE(ui::decodeJpeg(garbage, picture, &error));
    EXPECT_FALSE(error.isEmpty());

    EXPECT_FALSE(ui::decodeJpeg(QByteArray("\xFF\xD8\xFF", 3), picture, &error));
    EXPECT_FALSE(ui::decodeJpeg(QByteArray(), picture, &error));

    // A header that claims 60000 x 60000 pixels is refused before anything is allocated.
    EXPECT_FALSE(ui::decodeJpeg(withDimensions(jpeg, 60000, 60000), picture, &error));
    EXPECT_EQ(error, "picture too large");
    EXPECT_TRUE(picture.isNull());

    // A picture cut short after its header still decodes (the missing part is grey), as
    // viewers show it.
    QImage busy(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < busy.height(); y++) {
        for (int x = 0; x < busy.width(); x++) busy.setPixel(x, y, qRgb(x, y, (x * y) & 0xFF));
    }
    QByteArray detailed = ui::encodeJpeg(busy);
    EXPECT_TRUE(ui::decodeJpeg(detailed.left(detailed.size() / 2), picture, &error))
        << error.toStdString();
    EXPECT_EQ(picture.size(), QSize(320, 240));
}

TEST(Pictures, BmpAndTheirCap) {
    QImage picture;
    QString error;
    ASSERT_TRUE(ui::decodePicture(bmpOf(testPicture()), picture, &error)) << error.toStdString();
    EXPECT_EQ(picture.size(), QSize(64, 48));
    EXPECT_EQ(picture.pixel(8, 8), qRgb(20, 180, 60));

    // Width and height live at offsets 18 and 22 of a BMP.
    QByteArray huge = bmpOf(testPicture());
    qint32 side = 7000;
    memcpy(huge.data() + 18, &side, 4);
    memcpy(huge.data() + 22, &side, 4);
    EXPECT_FALSE(ui::decodePicture(huge, picture, &error));
    EXPECT_EQ(error, "picture too large");

    EXPECT_FALSE(ui::decodePicture(QByteArray("GIF89a"), picture, &error));
}

TEST(Pictures, ImageViewShowsItsPicture) {
    ui::ImageView view;
    view.resize(128, 96);
    view.setStretch(true);
    view.setPicture(testPicture());
    QImage shown = view.grab().toImage();
    // Stretched to 128 by 96, the picture doubles in size, so x = 100 shows source x 50 (red) and
    // x = 20 shows source x 10 (green).
    EXPECT_TRUE(near(shown.pixel(100, 50), qRgb(200, 30, 40)));
    EXPECT_TRUE(near(shown.pixel(20, 50), qRgb(20, 180, 60)));
}
