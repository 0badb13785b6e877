// The employees (user accounts and their rights): TEmployeeListForm ("員工資料列表"), the
// list filtered by branch, and TEmployeeForm ("員工資料"), the dialog of one Employee.
// The main window opens the list to manage employees; the message dialog opens it as a
// picker to choose an addressee (the opener then reads the oid from column 0 and the name
// from column 3).
//
// The branch filter and the dialog's branch combo list "所有" (no branch) and then the
// branches as the server lists them when the window is shown; the window keeps their oids
// beside the names, so that an item always names the branch it shows.
#pragma once

#include "client/lists/list_form.h"
#include "client/session/session.h"

#include <QString>

#include <vector>

class QListWidget;

namespace ui {
class ComboBox;
class Edit;
class Memo;
}  // namespace ui

// The list condition of the branch filter: "" for "所有" (item 0, or no item yet), else
// "branch=" and the branch's oid. `branches` are the items after "所有".
QString employeeCondition(int filterIndex, const std::vector<BranchRow>& branches);
// The branch of a combo item: 0 (none) for "所有" and anything out of range.
int4 branchOfItem(int item, const std::vector<BranchRow>& branches);
// The combo item of a branch: 0 ("所有") when the branch is none or not listed.
int itemOfBranch(int4 branchOid, const std::vector<BranchRow>& branches);

class TEmployeeForm : public TEditForm {
    Q_OBJECT
  public:
    explicit TEmployeeForm(QWidget* owner = nullptr);

    ui::Edit* id;
    ui::Edit* password;
    ui::Edit* name;
    ui::Edit* telephone;
    ui::Edit* email;
    ui::Memo* remark;
    ui::Edit* hdsn;
    ui::ComboBox* branch;
    // The ten named rights in bit order, checked when held.
    QListWidget* permission;

    // The combo's items: "所有", then these branches.
    void setBranches(const std::vector<BranchRow>& branches);
    void selectBranch(int4 branchOid);
    int4 chosenBranch() const;

    // Controls into `record`: texts kept in the dialog's buffer, hdsn parsed, the version
    // that was read (FieldError for a text GBK cannot hold or over the server's cap, and
    // for a hdsn that is no whole number); permission holds the checked rights only. The
    // branch is the caller's.
    void getEmployee(Employee& record);
    void setEmployee(const Employee& record);

    void writeRecord(Request& request) override;
    void readRecord(Reply& reply) override;

  protected:
    void formShow() override;

  private:
    void buildControls();

    std::vector<BranchRow> branchRows;
};

class TEmployeeListForm : public TListForm {
    Q_OBJECT
  public:
    explicit TEmployeeListForm(QWidget* owner = nullptr);

    ui::ComboBox* branch;

    void loadEmployeeList() { loadList(); }
    void branchChange() { loadList(); }
    // The branches of the filter, read from the server (the window's state, not its combo's).
    void fillBranches();
    const std::vector<BranchRow>& branches() const { return branchRows; }

  protected:
    void formShow() override;
    void listArguments(Request& request) override;
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;
    void updated(TEditForm& dialog, int row) override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();

    std::vector<BranchRow> branchRows;
};

// The list in management mode over `owner`.
void openEmployeeList(QWidget* owner, ServerConnection* connection);
// The list as a picker: the chosen employee's oid and name, or false.
bool pickEmployee(QWidget* owner, ServerConnection* connection, int4& oid, QString& name);
