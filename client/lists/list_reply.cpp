/*
 * Turns a list reply into grid rows in one of three shapes, and gives back an empty ListRows
 * marked lost or malformed rather than partial rows. readListReply checks that the reply arrived
 * before reading it, and turns a MalformedRow thrown by a cell reader into a malformed outcome.
 */
#include "client/lists/list_reply.h"

namespace {

ListRows failed(ListRows::Outcome outcome) {
    ListRows none;
    none.outcome = outcome;
    return none;
}

ListRows readRows(ListShape shape, Reply& reply, const CellReader& cells) {
    const WireReader& in = reply.reader();
    ListRows list;
    if (shape == ListShape::counted) {
        int4 count = reply.int32();
        if (in.overrun()) return failed(ListRows::Outcome::malformed);
        // A count of 0 or less skips the loop and yields an empty, complete list.
        for (int4 i = 0; i < count; i++) {
            QStringList row{QString::number(reply.int32())};
            cells(reply, row);
            if (in.overrun()) return failed(ListRows::Outcome::malformed);
            list.rows.push_back(std::move(row));
        }
        list.total = static_cast<int4>(list.rows.size());
        return list;
    }
    if (shape == ListShape::paged) {
        list.total = reply.int32();
        if (in.overrun() || list.total < 0) return failed(ListRows::Outcome::malformed);
    }
    // Reaching the end exactly where a row would begin also ends the list, so a paged reply that
    // holds only its total reads as zero rows.
    while (!reply.atEnd()) {
        const char* oid = reply.str();
        // An empty oid ends the rows, and any items after it are left unread for the caller.
        if (*oid == '\0') break;
        QStringList row{windowText(oid)};
        cells(reply, row);
        if (in.overrun()) return failed(ListRows::Outcome::malformed);
        list.rows.push_back(std::move(row));
    }
    if (shape == ListShape::untilEmpty) list.total = static_cast<int4>(list.rows.size());
    return list;
}

}  // namespace

void readStrings(Reply& reply, int count, QStringList& cells) {
    for (int i = 0; i < count; i++) cells << reply.text();
}

CellReader stringCells(int count) {
    return [count](Reply& reply, QStringList& cells) { readStrings(reply, count, cells); };
}

ListRows readListReply(ListShape shape, Reply& reply, const CellReader& cells) {
    if (!reply.received()) return failed(ListRows::Outcome::lost);
    try {
        return readRows(shape, reply, cells);
    } catch (const MalformedRow&) {
        return failed(ListRows::Outcome::malformed);
    }
}
