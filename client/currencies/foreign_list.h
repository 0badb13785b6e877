// TForeignListForm ("外幣列表"): every currency with its rates and stock at one branch. In
// management mode (the main window's F5) it adds, changes and deletes currencies with
// their per-branch rates (TForeignForm), starts a stock adjustment of the selected
// currency and prints the list; as a picker (the adjustment dialog's currency choice) it
// returns the chosen row: column 0 the oid, 1 its number, 2 its name, 6 its stock.
#pragma once

#include "client/lists/list_form.h"

#include <QStringList>

class QLabel;

namespace ui {
class ComboBox;
}

namespace foreign_column {
enum : int { oid = 0, id = 1, name = 2, buy = 3, sell = 4, sold = 5, balance = 6 };
}

class TForeignListForm : public TListForm {
    Q_OBJECT
  public:
    explicit TForeignListForm(QWidget* owner = nullptr);

    // The main window's branch names, in branchOids order, set by the opener.
    void setMainBranches(const QStringList& names);

    // The branch combo's index of the logged-in employee's branch; a picker's opener
    // presets it for an employee without a branch.
    int ownBranchIndex = 0;

    ui::ComboBox* branch;
    ui::Button* searchButton;
    QLabel* totalLabel;
    ui::Button* adjustButton;

    void loadForeignList();
    void insertActionExecute() override;
    void printActionExecute() override;
    // A stock adjustment of the selected currency at the shown branch, offered (the button
    // enabled) with the adjustment right at the employee's own branch, or at every branch
    // to an employee of none.
    void adjustButtonClick();

  protected:
    void formShow() override;
    void listArguments(Request& request) override;
    void readCells(Reply& reply, QStringList& cells) override;
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;
    void inserted(TEditForm& dialog, int4 oid) override;
    void updated(TEditForm& dialog, int row) override;
    void deleted(int row) override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();
    void buildFilters();
    void offerAdjustment();
    QStringList mainBranches;
};

// The main window's currency list: `branches` is its branch combo.
void openForeignList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches);
// The names of a branch combo's items.
QStringList comboItems(const ui::ComboBox& combo);
