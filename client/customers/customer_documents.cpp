/*
 * Builds the requests for a customer's document pictures and reads their replies against the
 * CustomerFile table. Insert and update append the picture after the record, as an int32 byte
 * count followed by the JPEG bytes, so an empty picture goes as a count of 0.
 */
#include "client/customers/customer_documents.h"

#include "client/session/field_values.h"
#include "engine/connection.h"
#include "records/tables.h"
#include "ui/image.h"

namespace {

constexpr const char* documentTable = "CustomerFile";

void appendPicture(Request& request, const QByteArray& jpeg) {
    request.int32(static_cast<int4>(jpeg.size()));
    request.appendBytes(jpeg.constData(), static_cast<size_t>(jpeg.size()));
}

}  // namespace

std::string documentNameText(const QString& name) {
    return textField(QStringLiteral("文件名稱"), name, maxShortText);
}

QByteArray documentJpeg(const QImage& picture) {
    return ui::encodeJpeg(picture, documentJpegQuality);
}

// The request's whole payload is compared with the connection's default block length.
bool fitsOneBlock(const Request& request) {
    return request.payload().size() <= size_t(WWWconnection::defaultMaxBlockLength);
}

Request documentListRequest(int4 customerOid) {
    Request request(cmdList, documentTable);
    request.int32(customerOid);
    return request;
}

ListRows readDocumentList(Reply& reply) {
    return readListReply(ListShape::untilEmpty, reply, stringCells(2));
}

Request documentPictureRequest(int4 documentOid) {
    Request request(cmdGet, documentTable);
    request.int32(documentOid);
    return request;
}

std::optional<QImage> readDocumentPicture(Reply& reply) {
    // A reply that never arrived gives no picture.
    if (!reply.received()) return std::nullopt;
    dbByteArray bytes;
    reply.reader().bytes(bytes);
    // An overrun shows the count ran past the reply's bytes; a count of 0 or less means no
    // picture.
    if (reply.reader().overrun() || bytes.size() <= 0) return std::nullopt;
    QImage picture;
    if (!ui::decodeJpeg(QByteArray(reinterpret_cast<const char*>(bytes.get()), bytes.size()),
                        picture)) {
        return std::nullopt;
    }
    return picture;
}

Request documentInsertRequest(int4 customerOid, int32_t transDate, const QString& name,
                              const QByteArray& jpeg) {
    // The name text lives in this local string because record.name only points into it while
    // writeCustomerFile copies it out.
    const std::string text = documentNameText(name);
    CustomerFile record;
    record.name = text.c_str();
    record.customer = dbReference<Customer>(static_cast<oid_t>(customerOid));
    record.transDate = dbDateTime(transDate);
    Request request(cmdInsert, documentTable);
    writeCustomerFile(record, request);
    appendPicture(request, jpeg);
    return request;
}

Request documentUpdateRequest(int4 documentOid, const QString& name, const QByteArray& jpeg) {
    const std::string text = documentNameText(name);
    Request request(cmdUpdate, documentTable);
    // An update carries the oid, the name and the picture in that order, without a whole record.
    request.int32(documentOid);
    request.str(text.c_str());
    appendPicture(request, jpeg);
    return request;
}

Request documentDeleteRequest(int4 documentOid) {
    Request request(cmdDelete, documentTable);
    request.int32(documentOid);
    return request;
}
