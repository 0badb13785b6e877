// TExchangeListForm ("外幣找換列表"): the stored exchanges page by page, searched by date
// range, branch, exchange number, customer and cancellation. It shows one exchange read
// only in the exchange desk's view mode, cancels an exchange (the server reverses its
// stock), prints the list, prints one joint receipt for several exchanges of one customer
// ("合併列印") and fills the spreadsheet form "combine.xls" with up to ten of them
// ("Excel列印").
//
// The list shows either the valid or the cancelled exchanges, never both. Several rows can
// be selected, as one block: the joint receipt and the form take the rows from the top of
// the selection to its bottom.
//
// The main window opens it with its branch combo (openExchangeList); an employee without
// the profit right sees no profit column, neither on screen nor in print and export.
#pragma once

#include "client/desk/exchange_joint.h"
#include "client/lists/list_form.h"

#include <QStringList>

class CustomerWindows;
class QKeyEvent;

namespace ui {
class CheckBox;
class ComboBox;
class DatePicker;
class Edit;
}  // namespace ui

class TExchangeListForm : public TCancellingListForm {
    Q_OBJECT
  public:
    // `customers`: the customer windows the desk of a viewed exchange opens; they outlive
    // the list.
    explicit TExchangeListForm(CustomerWindows& customers, QWidget* owner = nullptr);

    // The main window's branch names and its chosen index, set by the opener; the branch
    // filter shows them after "所有".
    void setMainBranches(const QStringList& names, int selected);
    CustomerWindows& customers;

    ui::DatePicker* fromDate;
    ui::DatePicker* toDate;
    ui::ComboBox* branch;
    ui::Edit* id;
    ui::Edit* customerId;
    ui::CheckBox* cancel;
    ui::Button* searchButton;
    ui::Button* joinPrintButton;
    ui::Button* excelButton;

    void loadExchangeList() { loadList(); }
    // Enter in the number or customer filter: the same page again, then the field emptied.
    bool idKeyPress(ui::Edit& field, QKeyEvent& event);
    void joinPrintButtonClick();
    void excelButtonClick();

    // The selected rows, top to bottom.
    ExchangeRows selectedRows() const;

  protected:
    void formShow() override;
    void listArguments(Request& request) override;
    void readCells(Reply& reply, QStringList& cells) override;
    // View: the exchange of `row` in the exchange desk's view mode.
    void viewRecord(int row) override;

  private:
    static ListDesign listDesign();
    void buildFilters();
    void buildButtons();

    QStringList mainBranches;
    int mainBranch = -1;
};

// The main window's exchange list: `branches` is its branch combo; a viewed exchange's
// customer is shown through `customers`.
void openExchangeList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches,
                      CustomerWindows& customers);
