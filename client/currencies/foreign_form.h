// TForeignForm ("外幣資料"): the dialog of one currency: its number and name, the divide
// flag, whether the rate board shows it, the decimals of its rate on receipts, its flag
// picture, and the buy, sell and dealer rate of every branch that the currency has rates
// for (one grid row per rate block, see foreign_rates.h).
//
// An employee bound to a branch selects, types into and fills only the row of that
// branch; one without a branch changes every row.
#pragma once

#include "client/currencies/foreign_rates.h"
#include "client/lists/edit_form.h"

#include <QStringList>

#include <vector>

class QLabel;

namespace ui {
class CheckBox;
class Edit;
class ImageView;
class Panel;
class StringGrid;
}  // namespace ui

class TForeignForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TForeignForm(QWidget* owner = nullptr);

    // The row the employee may change: 0 every row, -1 none (the employee's branch has no
    // rates in this currency), else that row. Set by setRateRows.
    int editableRow = 0;
    // The main window's branch names (in branchOids order), naming the rows of a get reply.
    QStringList branchNames;

    ui::Panel* actionPanel;
    ui::Edit* id;
    ui::Edit* name;
    ui::Edit* employee;
    ui::CheckBox* divide;
    ui::CheckBox* isShow;
    ui::Edit* printDec;
    ui::Panel* imagePanel;
    ui::ImageView* image;
    ui::Button* imageButton;
    ui::Button* deleteImageButton;
    ui::StringGrid* grid;
    ui::Action* printAction;
    ui::Button* printButton;
    ui::Button* helpButton;

    // The grid rows, one per branch, and the row the employee may change.
    void setRateRows(const std::vector<RateRow>& rows);
    std::vector<RateRow> rateRows() const;

    // The dialog into a Foreign: texts kept in the dialog's buffer, the flag as JPEG owned
    // by the record. FieldError, naming the field, for decimals that are no whole byte, a
    // text GBK cannot hold and a text or picture over the server's cap.
    void getForeign(Foreign& foreign);
    // A Foreign into the dialog; the last editor's name comes from the server.
    void setForeign(const Foreign& foreign);

    // The Foreign with the logged-in employee as its editor, then one block per row.
    void writeRecord(Request& request) override;
    // The Foreign and every rate block after it.
    void readRecord(Reply& reply) override;

    // A click on the header of a rate column fills that column.
    void gridMouseDown(int col);
    bool gridSelectCell(int col, int row) const;
    void imageButtonClick();
    void deleteImageButtonClick();
    void printActionExecute();

  protected:
    void formShow() override;
    bool checkSave() override;

  private:
    void buildControls();
    void buildGrid();
    void buildActionPanel();
};
