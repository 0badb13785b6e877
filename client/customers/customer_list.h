// TCustomerListForm ("客戶列表"): the customers page by page, searched by category,
// number, name, mobile and telephone; it adds, edits and deletes them (several selected
// rows at once) and opens the categories. The exchange desk uses it too: as a picker to
// find a customer, and unshown to add one or to edit the chosen one (the functions at the
// end).
#pragma once

#include "client/lists/list_form.h"

#include <vector>

class QKeyEvent;

namespace ui {
class ComboBox;
class Edit;
}  // namespace ui

class TCustomerListForm : public TListForm {
    Q_OBJECT
  public:
    explicit TCustomerListForm(QWidget* owner = nullptr);

    // The oid of each category of the combo after "所有" (entry i + 1 is categoryOids[i]).
    std::vector<int4> categoryOids;
    // The oid of the customer the last insert stored; 0 when it stored none.
    int4 newCustomerOid = 0;

    ui::ComboBox* category;
    ui::Edit* id;
    ui::Edit* name;
    ui::Edit* mobile;
    ui::Edit* telephone;
    ui::Button* searchButton;
    ui::Button* catButton;

    void loadCategories();
    void loadCustomerList() { loadList(); }
    // Also called on an unshown list (the desk's "新增").
    void insertActionExecute() override;
    // Edits the customer `oid` in its dialog, shown once; `row` is its grid row, rewritten
    // after the change when the list is showing (0: none).
    void editCustomer(int4 oid, int row);
    void deleteActionExecute() override;
    void catButtonClick();
    // Enter in a filter edit: a new search.
    bool filterKeyPress(QKeyEvent& event);

  protected:
    void formShow() override;
    void listArguments(Request& request) override;
    std::unique_ptr<TEditForm> createEditForm(int4 oid) override;
    void updated(TEditForm& dialog, int row) override;
    QString deleteQuestion(int row) const override;
    QString deleteRefusal(int row) const override;

  private:
    static ListDesign listDesign();
    void buildFilters();
    // The delete of one customer; false (after saying so) when the server refused it.
    bool deleteCustomer(int4 oid, const QString& customerName);
};

// The main window's "客戶管理".
void openCustomerList(QWidget* owner, ServerConnection* connection);
// The exchange desk's customer: the one the typed number finds when it finds exactly one,
// otherwise the one picked from the list (0 when none is).
int4 pickCustomer(QWidget* owner, ServerConnection* connection, const QString& number);
// The desk's "新增": the customer added through the dialog, 0 when none.
int4 addCustomer(QWidget* owner, ServerConnection* connection);
// The desk's "查看": the customer's dialog.
void editCustomer(QWidget* owner, ServerConnection* connection, int4 customerOid);
