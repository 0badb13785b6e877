// TForeignAdjForm ("外幣調整"): one stock adjustment, entered (edit mode) or shown read
// only (view mode). The adjustment list and the currency list open it; the currency comes
// from the currency list as a picker, or from the currency list's selected row.
#pragma once

#include "client/lists/edit_form.h"

#include <QStringList>

class QLabel;

namespace ui {
class ComboBox;
class DatePicker;
class Edit;
class Panel;
}  // namespace ui

class TForeignAdjForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TForeignAdjForm(QWidget* owner = nullptr);

    // The chosen currency's oid; 0 while none is chosen.
    int4 foreignOid = 0;

    ui::Panel* actionPanel;
    ui::ComboBox* branch;
    ui::Edit* foreignId;
    ui::Edit* foreignName;
    ui::Button* selectButton;
    ui::Edit* amount;
    ui::DatePicker* transDate;
    ui::Edit* employee;
    QLabel* balanceLabel;
    ui::Edit* balance;
    ui::Action* printAction;
    ui::Button* printButton;

    // View mode: nothing can be changed or saved.
    void enterViewMode();
    bool isViewMode() const { return viewing; }

    // The branch combo's entries (the first openers' branches, in branchOids order), the
    // one shown, and the combo disabled.
    void setBranches(const QStringList& names, int selected);
    // The chosen currency (a list row's oid, number and name) and its stock text.
    void setCurrency(int4 oid, const QString& id, const QString& name, const QString& stock);

    // The dialog into a ForeignAdj of the logged-in employee at the combo's branch.
    void getForeignAdj(ForeignAdj& adjustment);
    // A stored ForeignAdj into the dialog; the employee's name comes from the server.
    void setForeignAdj(const ForeignAdj& adjustment);

    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

    void selectButtonClick();
    void printActionExecute();

  protected:
    void formShow() override;
    bool checkSave() override;

  private:
    void buildControls();
    bool viewing = false;
};
