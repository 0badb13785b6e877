// Pictures: JPEG through libjpeg and BMP, decoded with a cap on their size, and the image
// control that shows them. Pictures come from files and from the server; a broken or
// hostile one is refused with a message, never allowed to end the process or eat memory.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

namespace ui {

// The most pixels a picture may have (an A4 page scanned at 600 dpi has about 35 million).
constexpr qint64 maxPicturePixels = 48'000'000;

// Decodes JPEG bytes; false with a reason in `error` when they are not a usable JPEG.
bool decodeJpeg(const QByteArray& bytes, QImage& picture, QString* error = nullptr);
// Encodes a picture as baseline JPEG (quality 0..100); empty when it cannot.
QByteArray encodeJpeg(const QImage& picture, int quality = 75);
// Decodes BMP or JPEG bytes, told apart by their first bytes.
bool decodePicture(const QByteArray& bytes, QImage& picture, QString* error = nullptr);
// Reads a BMP or JPEG file.
bool loadPicture(const QString& path, QImage& picture, QString* error = nullptr);

// Shows a picture: at its own size from the top left, centred, or stretched to the control
// (keeping its proportions when asked).
class ImageView : public QWidget {
    Q_OBJECT
  public:
    explicit ImageView(QWidget* parent = nullptr);

    const QImage& picture() const { return image; }
    void setPicture(const QImage& picture);
    void clear() { setPicture(QImage()); }

    void setStretch(bool on);
    void setProportional(bool on);
    void setCenter(bool on);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image;
    bool stretch = false;
    bool proportional = false;
    bool center = false;
};

}  // namespace ui
