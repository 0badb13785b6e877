// The paging of the long lists (customers, messages, exchanges, adjustments), without a
// window: the server sends at most one page of rows from the offset `firstRecord` that the
// request carries, with the total of matching records; the pager keeps the offset and the
// page size and says what the total and display labels read and which buttons work.
#pragma once

#include <QString>

class ListPager {
  public:
    // Index of the first record of the shown page.
    int firstRecord = 0;
    // The most rows one page reply has brought; previous and next move by it.
    int pageSize = 0;

    // After a load that brought `rows` rows of `total`.
    void loaded(int rows, int total);

    // A new search starts at the first record.
    void restart() { firstRecord = 0; }
    void previous();
    void next();

    // "总数: " and the total; "显示: " and the shown range.
    QString totalText() const;
    QString displayText() const;
    bool previousEnabled() const { return firstRecord != 0; }
    bool nextEnabled() const { return moreFollow; }

  private:
    int total = 0;
    int rows = 0;
    bool moreFollow = false;
};
