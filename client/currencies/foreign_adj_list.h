// TForeignAdjListForm ("外幣調整列表"): the stock adjustments of a date range page by page,
// narrowed by branch, currency number and cancellation. It adds adjustments
// (TForeignAdjForm), shows one read only, cancels one (the server reverses its amount on
// the stock; the row is marked "是" in place) and prints the list.
#pragma once

#include "client/lists/list_form.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>

class QKeyEvent;

namespace ui {
class CheckBox;
class ComboBox;
class DatePicker;
class Edit;
}  // namespace ui

namespace adjustment_column {
enum : int { oid = 0, date = 1, branch = 2, foreignId = 3, foreignName = 4, cancelled = 5, amount = 6 };
}

// The filters of the list as the window holds them.
struct ForeignAdjFilter {
    // The branch combo's index: 0 is every branch ("所有"), item i from 1 is branchOids[i - 1].
    int branchIndex = 0;
    QString foreignId;   // the currency number as typed
    // Ticked "未注銷": the valid adjustments; otherwise only the cancelled ones.
    bool valid = true;
};
// The condition after the date range. Quotes in the typed number are doubled; a branch
// index beyond the branch list throws NoBranchSelected.
QString foreignAdjCondition(const ForeignAdjFilter& filter);

// The range the list opens on: from the same day a year before `today` (the 28th for a
// February day after it) at 00:00:00 to today at 23:59:59.
struct DateRange {
    QDateTime from;
    QDateTime to;
};
DateRange lastYearUpTo(const QDate& today);

class TForeignAdjListForm : public TCancellingListForm {
    Q_OBJECT
  public:
    explicit TForeignAdjListForm(QWidget* owner = nullptr);

    // The main window's branch names (in branchOids order), set by the opener.
    void setMainBranches(const QStringList& names);

    ui::DatePicker* fromDate;
    ui::DatePicker* toDate;
    ui::ComboBox* branch;
    ui::Edit* foreignId;
    ui::CheckBox* cancel;
    ui::Button* searchButton;

    void loadForeignAdjList() { loadList(); }
    // Enter in the currency number: the same page again, then the field emptied.
    bool foreignIdKeyPress(QKeyEvent& event);
    // Shows the selected adjustment read only.
    void updateActionExecute() override;
    void printActionExecute() override;

  protected:
    void formShow() override;
    void listArguments(Request& request) override;
    void readCells(Reply& reply, QStringList& cells) override;
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;

  private:
    static ListDesign listDesign();
    void buildFilters();
    QStringList mainBranches;
};

// The main window's adjustment list: `branches` is its branch combo.
void openForeignAdjList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches);
