/*
 * Decodes JPEG through libjpeg with its fatal errors turned into a longjmp, decodes BMP through
 * Qt's reader, encodes JPEG, and paints a held picture in ImageView. loadPicture checks the file's
 * byte size, reads it and hands it to decodePicture, which picks BMP or JPEG by the leading bytes.
 * decodeJpeg wraps decodeJpegInto, whose libjpeg work touches no C++ object, so a jump out of it
 * skips no destructor. Both decoders check the pixel cap from the header before the pixels are
 * allocated. encodeJpeg converts to 24-bit RGB, lets libjpeg allocate the output, copies it into a
 * QByteArray and frees the buffer.
 */
#include "ui/image.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace ui {

namespace {

// libjpeg ends the process on an error unless error_exit jumps out: it jumps back into the
// function that started the work, which only then lets its own objects go.
struct ErrorManager {
    // pub must stay the first member: errorExit casts info->err, which points at pub, back to the
    // whole ErrorManager.
    jpeg_error_mgr pub;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

// Formats libjpeg's message into manager.message, then jumps to the setjmp of whichever function
// set this manager up; it never returns into libjpeg.
void errorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    longjmp(manager->back, 1);
}

// Drops libjpeg's warnings and trace messages instead of letting them go to the standard error
// stream.
void quietMessage(j_common_ptr, int) {}

// error is optional; a caller passing null learns only the false return.
void fail(QString* error, const QString& why) {
    if (error != nullptr) *error = why;
}

// Inverted CMYK (as Adobe writes it, and libjpeg hands it back) to RGB.
void cmykRowToRgb(const JSAMPLE* in, uchar* out, int width) {
    // Worked example: C=200, K=128 gives 200*128/255 = 100. Because the values are inverted, K=255
    // leaves a channel as it is and K=0 gives black.
    for (int x = 0; x < width; x++, in += 4, out += 3) {
        int k = in[3];
        out[0] = static_cast<uchar>(in[0] * k / 255);
        out[1] = static_cast<uchar>(in[1] * k / 255);
        out[2] = static_cast<uchar>(in[2] * k / 255);
    }
}

// A zero or negative side counts as too large, so an empty header is refused as well; the product
// is taken in qint64 so two large sides cannot overflow.
bool tooLarge(qint64 width, qint64 height) {
    return width <= 0 || height <= 0 || width * height > maxPicturePixels;
}

// The JPEG work with libjpeg's state only; no C++ object lives in the frames it may jump over.
bool decodeJpegInto(const unsigned char* data, unsigned long size, QImage& picture,
                    char* message) {
    jpeg_decompress_struct info;
    ErrorManager manager;
    info.err = jpeg_std_error(&manager.pub);
    manager.pub.error_exit = errorExit;
    manager.pub.emit_message = quietMessage;
    manager.message[0] = '\0';
    // volatile because a local changed between setjmp and longjmp has an indeterminate value after
    // the jump unless it is volatile; the free below needs the value assigned after setjmp.
    JSAMPLE* volatile cmykRow = nullptr;
    // setjmp returns 0 on the way in. A nonzero return means errorExit jumped here from inside a
    // libjpeg call; the branch frees the row (free of null does nothing) and the decompressor,
    // then copies the message out.
    if (setjmp(manager.back) != 0) {
        std::free(cmykRow);
        jpeg_destroy_decompress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", manager.message);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    // With TRUE, a stream holding only tables and no image ends in errorExit rather than a return.
    jpeg_read_header(&info, TRUE);
    // Checked before start_decompress and before the QImage exists, so an oversized header
    // allocates nothing.
    if (tooLarge(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "picture too large");
        return false;
    }
    // YCCK is requested as CMYK so libjpeg does the YCCK conversion and cmykRowToRgb the rest;
    // every other colour space asks libjpeg for RGB.
    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&info);
    const int width = static_cast<int>(info.output_width);
    const int height = static_cast<int>(info.output_height);
    // Format_RGB888 holds three bytes a pixel, the layout JCS_RGB writes, so RGB scanlines are
    // read straight into the image rows.
    picture = QImage(width, height, QImage::Format_RGB888);
    if (picture.isNull()) {
        jpeg_destroy_decompress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "out of memory");
        return false;
    }
    if (cmyk) {
        // CMYK rows carry four bytes a pixel, one more than the image row has room for, so they go
        // through this scratch row.
        cmykRow = static_cast<JSAMPLE*>(std::malloc(static_cast<size_t>(width) * 4));
        if (cmykRow == nullptr) {
            jpeg_destroy_decompress(&info);
            std::snprintf(message, JMSG_LENGTH_MAX, "out of memory");
            return false;
        }
    }
    // One scanline per call; output_scanline advances with each read.
    while (info.output_scanline < info.output_height) {
        uchar* line = picture.scanLine(static_cast<int>(info.output_scanline));
        JSAMPROW row = cmyk ? cmykRow : line;
        jpeg_read_scanlines(&info, &row, 1);
        if (cmyk) cmykRowToRgb(cmykRow, line, width);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::free(cmykRow);
    return true;
}

// jpeg_mem_dest allocates *out; the caller frees it whether this succeeds or not.
bool encodeJpegInto(const QImage& rgb, int quality, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct info;
    ErrorManager manager;
    info.err = jpeg_std_error(&manager.pub);
    manager.pub.error_exit = errorExit;
    manager.pub.emit_message = quietMessage;
    if (setjmp(manager.back) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = static_cast<JDIMENSION>(rgb.width());
    info.image_height = static_cast<JDIMENSION>(rgb.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // TRUE limits the quantisation tables to baseline values.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const; jpeg_write_scanlines only reads the row.
        JSAMPROW row = const_cast<uchar*>(rgb.constScanLine(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool decodeBmp(const QByteArray& bytes, QImage& picture, QString* error) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "bmp");
    // size() reads the header only, so the cap is checked before any pixels are allocated.
    QSize size = reader.size();
    if (!size.isValid()) {
        fail(error, "not a BMP picture");
        return false;
    }
    if (tooLarge(size.width(), size.height())) {
        fail(error, "picture too large");
        return false;
    }
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        fail(error, reader.errorString());
        return false;
    }
    picture = decoded;
    return true;
}

}  // namespace

bool decodeJpeg(const QByteArray& bytes, QImage& picture, QString* error) {
    if (bytes.isEmpty()) {
        fail(error, "empty picture");
        return false;
    }
    QImage decoded;
    char message[JMSG_LENGTH_MAX] = "";
    if (!decodeJpegInto(reinterpret_cast<const unsigned char*>(bytes.constData()),
                        static_cast<unsigned long>(bytes.size()), decoded, message)) {
        fail(error, QString::fromLocal8Bit(message));
        return false;
    }
    picture = decoded;
    return true;
}

QByteArray encodeJpeg(const QImage& picture, int quality) {
    if (picture.isNull()) return {};
    // Any source format becomes three bytes a pixel, matching input_components = 3 below.
    QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    QByteArray bytes;
    // Quality is clamped, e.g. 150 becomes 100 and -5 becomes 0.
    if (encodeJpegInto(rgb, qBound(0, quality, 100), &out, &size)) {
        bytes = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
    }
    // Runs on both outcomes, since libjpeg may have allocated the buffer before failing.
    std::free(out);
    return bytes;
}

bool decodePicture(const QByteArray& bytes, QImage& picture, QString* error) {
    // The format comes from the first bytes alone, never from a file name.
    if (bytes.startsWith("BM")) return decodeBmp(bytes, picture, error);
    if (bytes.startsWith("\xFF\xD8")) return decodeJpeg(bytes, picture, error);
    fail(error, "not a BMP or JPEG picture");
    return false;
}

bool loadPicture(const QString& path, QImage& picture, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, file.errorString());
        return false;
    }
    // A picture within the pixel cap is far below this many bytes in either format.
    constexpr qint64 maxFileBytes = maxPicturePixels * 4 + 4096;
    // Checked before readAll, so an oversized file is never read into memory.
    if (file.size() > maxFileBytes) {
        fail(error, "picture too large");
        return false;
    }
    return decodePicture(file.readAll(), picture, error);
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setPicture(const QImage& picture) {
    image = picture;
    update();
}

void ImageView::setStretch(bool on) {
    stretch = on;
    update();
}

void ImageView::setProportional(bool on) {
    proportional = on;
    update();
}

void ImageView::setCenter(bool on) {
    center = on;
    update();
}

// Example: an 800x600 picture in a 400x400 control with proportional set draws at 400x300 whether
// stretched or not; centred it starts at (0,50). Without proportional, stretch fills the whole
// control.
void ImageView::paintEvent(QPaintEvent*) {
    if (image.isNull()) return;
    QPainter painter(this);
    QSize size = image.size();
    if (stretch) {
        size = proportional ? size.scaled(this->size(), Qt::KeepAspectRatio) : this->size();
    } else if (proportional && (size.width() > width() || size.height() > height())) {
        size = size.scaled(this->size(), Qt::KeepAspectRatio);
    }
    QPoint at(0, 0);
    // When the picture is larger than the control the offsets go negative, cropping both sides
    // equally.
    if (center) at = QPoint((width() - size.width()) / 2, (height() - size.height()) / 2);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(at, size), image);
}

}  // namespace ui
