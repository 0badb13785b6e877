// What the customer dialog sends and reads for a customer's document pictures, without a
// window: each picture travels as JPEG bytes after their int32 count, and is stored by the
// server under the document's oid.
#pragma once

#include "client/lists/list_reply.h"
#include "client/session/server_connection.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>
#include <string>

// The one quality every document picture is encoded at.
constexpr int documentJpegQuality = 75;

// The picture as it travels; empty for no picture.
QByteArray documentJpeg(const QImage& picture);

// Whether a request fits the one block the connection sends it in. A larger one would be
// refused only after megabytes went out, or not at all; it is never sent.
bool fitsOneBlock(const Request& request);

// The list: its rows are the oid, the date text and the name, up to an empty oid.
Request documentListRequest(int4 customerOid);
ListRows readDocumentList(Reply& reply);

// The picture of one document. None when the server has none (a count of 0 or less), when
// the count runs past the reply (a lost reply reads so too) or when the bytes do not
// decode.
Request documentPictureRequest(int4 documentOid);
std::optional<QImage> readDocumentPicture(Reply& reply);

// A document's name as it travels and is stored: FieldError naming "文件名稱" for text
// that GBK cannot hold or that is longer than the server stores.
std::string documentNameText(const QString& name);

// A new document of the customer, stamped `transDate`; a change of a document's name and
// picture; a removal. The name throws FieldError (documentNameText) before anything is
// appended.
Request documentInsertRequest(int4 customerOid, int32_t transDate, const QString& name,
                              const QByteArray& jpeg);
Request documentUpdateRequest(int4 documentOid, const QString& name, const QByteArray& jpeg);
Request documentDeleteRequest(int4 documentOid);
