// The receipt layout window's requests: list, get, insert, update and delete of the table
// "FPosSetup", each built whole and sent and answered synchronously on the client's one
// connection.
//
// Statuses are the server's (replyOk -1 done, -2 refused, -3 changed by another user); a
// request that could not be sent, or whose reply did not come, reads as replyFailed.
#pragma once

#include "records/receipt_layout.h"

#include <cstdint>
#include <string>
#include <vector>

class ServerConnection;

class FPosSetupRequests {
  public:
    explicit FPosSetupRequests(ServerConnection& connection) : connection(connection) {}

    struct Entry {
        int32_t oid = 0;
        std::string id;      // UTF-8
        std::string name;
    };
    // The layouts of the whole business in the server's order; none when the server has
    // none or did not answer.
    std::vector<Entry> list();
    // replyOk with the layout read into `layout` (a font the reply leaves out keeps the one
    // `layout` has), or the status, with `layout` unchanged; a record cut short or with a
    // byte count beyond the reply reads as replyFailed.
    int32_t get(int32_t oid, ReceiptLayout& layout);
    // The new layout's oid (replyOk or more), or the status.
    int32_t insert(const FPosSetup& record);
    int32_t update(int32_t oid, const FPosSetup& record);
    int32_t remove(int32_t oid);

  private:
    ServerConnection& connection;
};
