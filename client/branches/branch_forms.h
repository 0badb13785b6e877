// The branches: TBranchListForm ("分店列表"), the list with its print, and TBranchForm
// ("分行資料"), the dialog of one Branch: name and code, the next exchange number, the
// receipt layout, the amount from which an exchange needs the identity sheet, and the
// decimals of its amounts. The main window reloads its branch combo when the list closes.
#pragma once

#include "client/lists/list_form.h"

#include <QString>

#include <optional>
#include <vector>

namespace ui {
class ComboBox;
class Edit;
}  // namespace ui

// The receipt layouts that the dialog offers, in the order of its combo.
class LayoutChoice {
  public:
    struct Layout {
        int4 oid;
        QString name;
    };
    std::vector<Layout> layouts;

    // The item of a layout: the first (0) when it is not listed, -1 when none is.
    int itemOf(int4 oid) const;
    // The layout of an item; 0 (none) when the item names none.
    int4 oidAt(int item) const;
};

class TBranchForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TBranchForm(QWidget* owner = nullptr);

    ui::Edit* name;
    ui::Edit* id;
    ui::Edit* exId;
    ui::ComboBox* fPosSetup;
    ui::Edit* printAmount;
    ui::ComboBox* declen;

    // The layout of the branch being edited (0 in a new dialog), and the layouts offered.
    int4 fPosSetupOid = 0;
    // The next exchange number of the branch as it was read (none in a new dialog).
    std::optional<int4> exIdRead;
    LayoutChoice fPosSetupOids;

    // Controls into `record` (FieldError naming the field for a text GBK cannot hold or
    // over the server's cap, and for exId and printAmount that are not whole numbers); the
    // record's layout is the chosen one.
    void getBranch(Branch& record);
    void setBranch(const Branch& record);

    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

  protected:
    // Each showing lists the layouts afresh.
    void formShow() override;

  private:
    void buildControls();
    bool nameKeyPress(QKeyEvent& event);
    bool shownBefore = false;
};

class TBranchListForm : public TListForm {
    Q_OBJECT
  public:
    explicit TBranchListForm(QWidget* owner = nullptr);

    void loadBranchList() { loadList(); }

  protected:
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;
    QString updateRefusal(TEditForm& dialog, int row) const override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();
};

// The list in management mode over `owner`.
void openBranchList(QWidget* owner, ServerConnection* connection);
